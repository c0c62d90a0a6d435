"""`python -m ridadov.check mysql` against a private MariaDB with TLS on the
run's own certificates: "verified" only for a session whose certificate
was checked, a warning for ssl_ca alone, and RISK for TLS asked of a server
that gives a plain-text session."""

import json

import pytest

from test_check import findings, mysql_args, run_check

pytestmark = [pytest.mark.faults]

# The TLS options, with "{ca}" and "{wrong}" for the CA files, and what the
# TLS finding then says: (status, verified).
TLS_OPTIONS = {
    "ca+verify-cert": (["--ssl-ca", "{ca}", "--ssl-verify-cert"], ("ok", True)),
    "ca+verify-identity": (["--ssl-ca", "{ca}", "--ssl-verify-cert", "--ssl-verify-identity"], ("ok", True)),
    "ca-alone": (["--ssl-ca", "{ca}"], ("warn", False)),
    "wrong-ca-alone": (["--ssl-ca", "{wrong}"], ("warn", False)),  # nothing checks it
    # Newer pymysql encrypts unverified (warn); 1.0.2 does not encrypt.
    "no-tls-options": ([], (None, False)),
}


def options(words, certificates):
    return [word.format(ca=certificates.ca, wrong=certificates.wrong_ca) for word in words]


@pytest.mark.parametrize("words, expected", TLS_OPTIONS.values(), ids=TLS_OPTIONS)
def test_verified_only_when_the_certificate_was_checked(tls_server, certificates, words, expected):
    status, output, _ = run_check(*mysql_args(tls_server.params, "licensing", "--json",
                                              *options(words, certificates)))
    finding = findings(output)["TLS"]
    status_expected, verified = expected
    assert finding["details"]["verified"] is verified and status in (0, 1)
    if status_expected is not None:
        assert finding["status"] == status_expected and finding["details"]["in_use"] is True


def test_the_wrong_ca_with_verification_cannot_connect(tls_server, certificates):
    status, output, _ = run_check(*mysql_args(tls_server.params, "licensing", "--json", "--ssl-ca",
                                              str(certificates.wrong_ca), "--ssl-verify-cert"))
    assert status == 2 and "CERTIFICATE_VERIFY_FAILED" in json.loads(output)["error"]


def test_tls_asked_of_a_server_without_it_is_never_verified(mysql_params, certificates):
    # pymysql 1.0.2 gives a plain-text session (RISK); newer releases
    # refuse to connect (exit 2, 2026).
    status, output, _ = run_check(*mysql_args(mysql_params, "licensing", "--json", "--ssl-ca",
                                              str(certificates.ca), "--ssl-verify-cert"),
                                  password=mysql_params["password"])
    document = json.loads(output)
    if status == 2:
        assert "(2026)" in document["error"]
    else:
        finding = findings(output)["TLS"]
        assert (status, finding["status"], finding["details"]["verified"]) == (1, "RISK", False)
