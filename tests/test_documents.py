"""The documents travel with the package: the wheel installs them into
share/doc/ridadov/ under the environment's prefix, laid out as in the
checkout, and every link between them leads to a file and a heading that
exist there."""

import importlib.metadata
import pathlib
import re

import pytest

REPO = pathlib.Path(__file__).resolve().parents[1]
DOCUMENTS = ["README.md", "CHANGELOG.md", "LICENSE"] + sorted(
    path.relative_to(REPO).as_posix() for path in (REPO / "docs").glob("*.md")
)
MARKDOWN = [name for name in DOCUMENTS if name.endswith(".md")]
INSTALLED_UNDER = ("share", "doc", "ridadov")
# [text](target): the target up to the closing parenthesis, outside code.
LINK = re.compile(r"\]\(([^)\s]+)\)")
FENCE = re.compile(r"^```.*?^```$", re.S | re.M)


def installed_documents():
    """Each installed document by its path below share/doc/ridadov/."""
    found = {}
    for file in importlib.metadata.distribution("ridadov").files or []:
        parts = file.parts
        for i in range(len(parts) - len(INSTALLED_UNDER)):
            if parts[i : i + len(INSTALLED_UNDER)] == INSTALLED_UNDER:
                name = "/".join(parts[i + len(INSTALLED_UNDER) :])
                found[name] = pathlib.Path(file.locate()).resolve()
    return found


def anchor(heading):
    """The fragment under which a markdown renderer names a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    text = FENCE.sub("", path.read_text())
    return {anchor(line.lstrip("#")) for line in text.splitlines() if line.startswith("#")}


def links(path):
    """The relative link targets of a document, code blocks left out."""
    text = FENCE.sub("", path.read_text())
    return [t for t in LINK.findall(text) if not re.match(r"[a-z]+:", t)]


@pytest.fixture(scope="module")
def installed():
    return installed_documents()


def test_the_documents_are_installed_as_they_are_in_the_checkout(installed):
    assert sorted(installed) == sorted(DOCUMENTS)
    for name, path in installed.items():
        assert path.read_text() == (REPO / name).read_text(), name


@pytest.mark.parametrize("document", MARKDOWN)
def test_every_link_leads_to_an_installed_file_and_heading(installed, document):
    source = installed[document]
    broken = []
    for target in links(source):
        file, _, fragment = target.partition("#")
        destination = (source.parent / file).resolve() if file else source
        if not destination.is_file() or destination not in installed.values():
            broken.append(target)
        elif fragment and fragment not in anchors(destination):
            broken.append(target)
    assert links(source) and broken == []



def test_the_newest_changelog_section_is_the_installed_version():
    import ridadov

    versions = re.findall(r"^## (\S+)$", (REPO / "CHANGELOG.md").read_text(), re.M)
    assert versions[0] == ridadov.__version__ == importlib.metadata.version("ridadov")
