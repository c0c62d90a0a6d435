"""Findings, and the report that prints them in 80 columns or as JSON."""

import dataclasses
import json
import textwrap
from typing import Any

OK, INFO, WARN, RISK = "ok", "info", "warn", "RISK"
# The exit status of a report: RISK findings endanger the data.
NOTHING_ENDANGERED, DATA_ENDANGERED, UNREACHABLE = 0, 1, 2

WIDTH = 80
STATUS_WIDTH = 6
NAME_WIDTH = 14
INDENT = 2


@dataclasses.dataclass(frozen=True)
class Finding:
    """One setting: what the server says (`value`) and what it means for the
    store (`meaning`). `details` are the same facts for a program."""

    name: str
    status: str
    value: str
    meaning: str
    details: dict[str, Any] = dataclasses.field(default_factory=dict)

    def as_json(self) -> dict[str, Any]:
        return dataclasses.asdict(self)


@dataclasses.dataclass
class Report:
    """The findings about one server, in the order they were made."""

    title: str
    target: dict[str, Any]
    findings: list[Finding] = dataclasses.field(default_factory=list)

    def add(self, name: str, status: str, value: str, meaning: str, **details: Any) -> None:
        self.findings.append(Finding(name, status, value, meaning, details))

    def count(self, status: str) -> int:
        return sum(finding.status == status for finding in self.findings)

    @property
    def exit_code(self) -> int:
        return DATA_ENDANGERED if self.count(RISK) else NOTHING_ENDANGERED

    def summary(self) -> str:
        risks, warnings = self.count(RISK), self.count(WARN)
        if risks:
            verdict = "the data is in danger"
        elif warnings:
            verdict = "nothing endangers the data; read the warnings"
        else:
            verdict = "nothing endangers the data"
        counts = f"{risks} risk{'s' * (risks != 1)}, {warnings} warning{'s' * (warnings != 1)}"
        return f"exit {self.exit_code}: {counts}: {verdict}"

    def counts(self) -> dict[str, Any]:
        """The summary for a program: how many findings of each status, and
        the verdict of the text summary."""
        return {
            "risks": self.count(RISK),
            "warnings": self.count(WARN),
            "info": self.count(INFO),
            "ok": self.count(OK),
            "verdict": self.summary().split(": ", 2)[-1],
        }

    def text(self) -> str:
        lines = wrap(self.title, WIDTH, "", "    ")
        label = INDENT + STATUS_WIDTH + NAME_WIDTH
        for finding in self.findings:
            first = f"{' ' * INDENT}{finding.status:<{STATUS_WIDTH}}{finding.name:<{NAME_WIDTH}}"
            body = f"{finding.value}: {finding.meaning}" if finding.meaning else finding.value
            lines += wrap(body, WIDTH, first, " " * label)
        lines += wrap(self.summary(), WIDTH, "", "    ")
        return "\n".join(lines) + "\n"

    def json(self) -> str:
        document = {
            "target": self.target,
            "findings": [finding.as_json() for finding in self.findings],
            "summary": self.counts(),
            "exit_code": self.exit_code,
        }
        return json.dumps(document, indent=2, default=str) + "\n"


def wrap(text: str, width: int, first: str, rest: str) -> list[str]:
    """`text` in lines of at most `width` columns, the first after `first`
    and the others after `rest`; a word too long for a line is broken."""
    return textwrap.wrap(
        text, width, initial_indent=first, subsequent_indent=rest, break_on_hyphens=False
    ) or [first.rstrip()]


def unreachable(target: dict[str, Any], message: str, as_json: bool) -> str:
    """What is printed when the server cannot be reached (exit status 2)."""
    if as_json:
        document = {"target": target, "error": message, "exit_code": UNREACHABLE}
        return json.dumps(document, indent=2) + "\n"
    return "\n".join(wrap(f"ridadov.check: {message}", WIDTH, "", "    ")) + "\n"
