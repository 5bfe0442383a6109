"""Several settings written by one call: all of them or none."""

import sqlite3

import pytest


@pytest.fixture
def old_pair(db):
    db.set("wifi_ssid", "Old")
    db.set("wifi_password", "old-pw")
    return db


@pytest.mark.parametrize(
    "settings, expected",
    [
        pytest.param(
            {"wifi_ssid": "New", "wifi_password": "pw-new"},
            [("wifi_password", "pw-new"), ("wifi_ssid", "New")],
            id="both-replaced",
        ),
        pytest.param(
            {"wifi_ssid": "New", "other": 5, "empty": None},
            [("empty", None), ("other", "5"), ("wifi_password", "old-pw"), ("wifi_ssid", "New")],
            id="replaced-and-added-as-set-stores-them",
        ),
        pytest.param({}, [("wifi_password", "old-pw"), ("wifi_ssid", "Old")], id="nothing"),
    ],
)
def test_settings_are_stored_together(old_pair, peek, settings, expected):
    assert old_pair._set_settings(settings) is None
    assert peek("SELECT key, value FROM config ORDER BY key") == expected


@pytest.mark.parametrize(
    "settings, error",
    [
        pytest.param({"wifi_ssid": "New", "wifi_password": object()}, sqlite3.ProgrammingError, id="unbindable"),
        pytest.param({"wifi_ssid": "New", "wifi_password": "\ud800"}, UnicodeEncodeError, id="not-utf8"),
    ],
)
def test_a_setting_that_cannot_be_written_leaves_every_setting(old_pair, peek, settings, error):
    with pytest.raises(error):
        old_pair._set_settings(settings)
    assert peek("SELECT key, value FROM config ORDER BY key") == [("wifi_password", "old-pw"), ("wifi_ssid", "Old")]
