"""What help() and a wrong call show of the classes: a constructor is the
class's `__init__` with its own parameters, every method shows its parameter
names and defaults and a one-line summary."""

import importlib
import json
import pydoc
import re

import pytest

from support import run_python

# Class, a call with wrong arguments, the parameters after self.
CONSTRUCTORS = [
    ("quorvi_vidara.burrow", "Burrow", "Burrow(1, 2)", "debug: object = False"),
    ("quorvi_vidara.relaycast", "Relaycast", "Relaycast(verbose=True)", "debug: object = False"),
    ("quorvi_vidara.mdns", "MDNS", "MDNS()", "config: object, lan_ip: object, debug: object = False"),
    ("quorvi_vidara.mkcert", "MkcertInstaller", "MkcertInstaller(1, 2)", "debug: object = False"),
    ("quorvi_vidara.fieldscan", "Fieldscan", "Fieldscan(1)", ""),
    ("onvif.lenslink", "WsDiscoveryClient", "WsDiscoveryClient(1)", ""),
    (
        "onvif.lenslink",
        "Lenslink",
        "Lenslink('192.0.2.1', 80, 'u')",
        "ip_address: object, port: object, user_name: object, password: object",
    ),
]

# The service classes' methods, besides their constructors.
CLASSES = [
    ("quorvi_vidara.db", "DB"),
    ("onvif.lenslink", "Lenslink"),
    ("onvif.lenslink", "WsDiscoveryClient"),
    ("quorvi_vidara.wayline", "Wayline"),
    ("quorvi_vidara.burrow", "Burrow"),
    ("quorvi_vidara.fieldscan", "Fieldscan"),
    ("quorvi_vidara.relaycast", "Relaycast"),
    ("quorvi_vidara.guid", "GUID"),
    ("quorvi_vidara.mdns", "MDNS"),
    ("quorvi_vidara.mkcert", "MkcertInstaller"),
]

# Parameters whose names or defaults a caller relies on, one or two per class.
METHODS = [
    ("quorvi_vidara.db", "DB", "get_data_path", "filename: object, parent_dir: object = None"),
    ("quorvi_vidara.db", "DB", "execute_query", "query: object, params: object = None"),
    (
        "onvif.lenslink",
        "Lenslink",
        "_move",
        "profile_token: object, pan_velocity: object = 0.0, tilt_velocity: object = 0.0, zoom_velocity: object = 0.0",
    ),
    ("quorvi_vidara.wayline", "Wayline", "check_port_open", "ip: object, port: object"),
    (
        "quorvi_vidara.burrow",
        "Burrow",
        "create_reverse_tunnel",
        "local_ip: object, local_port: object, remote_port: object, ssh_user: object, camera_id: object = None",
    ),
    (
        "quorvi_vidara.burrow",
        "Burrow",
        "parse_address",
        "url: object, default_ip: object = '127.0.0.1', default_port: object = 80",
    ),
    (
        "quorvi_vidara.fieldscan",
        "Fieldscan",
        "scan_device",
        "ip_address: object, port: object, username: object, password: object",
    ),
    (
        "quorvi_vidara.relaycast",
        "Relaycast",
        "rtsp_to_rtsp_publish",
        "source: object, out: object, camera_id: object = None",
    ),
    ("quorvi_vidara.guid", "GUID", "id", "win_registry: object = True"),
    ("quorvi_vidara.guid", "GUID", "__reg__", "registry: object, key: object"),
    ("quorvi_vidara.mdns", "MDNS", "register_service", "device_num: object, instance_name: object"),
    ("quorvi_vidara.mkcert", "MkcertInstaller", "run", "ssl_cert_path: object, ssl_key_path: object, domains: object"),
]

# An internal helper's name where a constructor should be: _init, _guarded_init, _lenslink_init, ...
HELPER_NAME = re.compile(r"\b_\w*init\b")


def cls_of(module, name):
    return getattr(importlib.import_module(module), name)


def signature_and_summary(doc):
    """The pybind11 signature line of a docstring and the lines of text after it."""
    first, _, rest = (doc or "").partition("\n")
    return first, [line for line in rest.splitlines() if line.strip()]


@pytest.fixture(scope="module")
def constructed(tmp_path_factory):
    """The wrong calls of CONSTRUCTORS in a fresh interpreter (each builds its singleton there),
    then keyword constructions of the objects that need no peer, on the same singletons."""
    home = tmp_path_factory.mktemp("home")
    imports = "; ".join(f"from {module} import {name}" for module, name, _, _ in CONSTRUCTORS)
    proc = run_python(
        f"""
        import json
        {imports}
        from quorvi_vidara.db import DB
        errors = {{}}
        for call in {[call for _, _, call, _ in CONSTRUCTORS]!r}:
            try:
                eval(call)
            except TypeError as e:
                errors[call.partition("(")[0]] = str(e)
        DB().init_db()
        b, r, m = Burrow(debug=True), Relaycast(debug=True), MkcertInstaller(debug=True)
        print(json.dumps({{"errors": errors, "keywords": [b.DEBUG, r.DEBUG, m.debug, b._initialized]}}))
        """,
        home=home,
    )
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("module, name, call, params", CONSTRUCTORS, ids=[c[1] for c in CONSTRUCTORS])
def test_a_wrong_construction_names_the_class_init_and_its_parameters(constructed, module, name, call, params):
    error = constructed["errors"][name]
    assert error.startswith(f"{name}.__init__(): incompatible function arguments")
    assert f"(self: object{', ' if params else ''}{params}) -> None" in error
    assert not HELPER_NAME.search(error)


@pytest.mark.parametrize("module, name, call, params", CONSTRUCTORS, ids=[c[1] for c in CONSTRUCTORS])
def test_help_shows_the_class_init_with_its_parameters(module, name, call, params):
    cls = cls_of(module, name)
    line, summary = signature_and_summary(cls.__init__.__doc__)
    assert line == f"{name}.__init__(self: object{', ' if params else ''}{params}) -> None"
    assert len(summary) == 1
    shown = pydoc.render_doc(cls, renderer=pydoc.plaintext)
    assert line in shown and not HELPER_NAME.search(shown)


def test_keyword_constructions_set_what_they_name(constructed):
    assert constructed["keywords"] == [True, True, True, True]


@pytest.mark.parametrize("module, name", CLASSES, ids=[c[1] for c in CLASSES])
def test_every_method_shows_its_own_name_and_a_one_line_summary(module, name):
    cls = cls_of(module, name)
    assert cls.__doc__ and len(cls.__doc__.strip().splitlines()) == 1
    for attr, member in vars(cls).items():
        if isinstance(member, staticmethod):
            member = member.__func__
        if not callable(member) or attr == "_pybind11_conduit_v1_" or isinstance(member, type):
            continue
        line, summary = signature_and_summary(member.__doc__)
        # A constructor of its own, or pybind11's, which names the class through self's type.
        shown = (f"{name}.__init__(", f"__init__(self: {module}.{name})") if attr == "__init__" else (f"{attr}(",)
        assert line.startswith(shown), (attr, line)
        assert len(summary) == 1, (attr, summary)


@pytest.mark.parametrize("module, name, method, params", METHODS, ids=[f"{c[1]}.{c[2]}" for c in METHODS])
def test_methods_show_the_parameter_names_and_defaults_they_take(module, name, method, params):
    line, _ = signature_and_summary(getattr(cls_of(module, name), method).__doc__)
    assert line.startswith(f"{method}(self: object, {params}) -> ")


@pytest.mark.parametrize(
    "module, name", [("quorvi_vidara.db", "DB"), ("quorvi_vidara.burrow", "Burrow"), ("quorvi_vidara.mdns", "MDNS")]
)
def test_a_singleton_allocation_names_the_class_argument(module, name):
    line, summary = signature_and_summary(vars(cls_of(module, name))["__new__"].__func__.__doc__)
    assert line == "__new__(cls: object, *args, **kwargs) -> object"
    assert len(summary) == 1


# Wrong calls whose arguments hold a secret: a password, or an address or row that carries one.
SECRET = "pw-4711-secret"
ADDRESS = f"rtsp://admin:{SECRET}@192.0.2.5/s"


def lenslink_cls():
    return cls_of("onvif.lenslink", "Lenslink")


WRONG_CALLS = [
    pytest.param(
        lambda db: lenslink_cls()("192.0.2.1", 80, "admin", password=SECRET, timeout=5),
        "Lenslink.__init__",
        id="Lenslink",
    ),
    pytest.param(
        lambda db: cls_of("onvif.lenslink", "OnvifDevice")("192.0.2.1", 80, "admin", SECRET),
        "__init__",
        id="OnvifDevice",
    ),
    pytest.param(
        lambda db: lenslink_cls().get_snapshot(object(), ADDRESS, "admin", SECRET, 5), "get_snapshot", id="get_snapshot"
    ),
    pytest.param(
        lambda db: cls_of("quorvi_vidara.wayline", "Wayline")().connect_wifi("Home", SECRET, 3),
        "connect_wifi",
        id="connect_wifi",
    ),
    pytest.param(
        lambda db: cls_of("quorvi_vidara.wayline", "Wayline")().create_hotspot("Q", password=SECRET, band="a"),
        "create_hotspot",
        id="create_hotspot",
    ),
    pytest.param(lambda db: db.set("wifi_password", SECRET, True), "set", id="DB.set"),
    pytest.param(lambda db: db.execute_query("SELECT ?", (SECRET,), True), "execute_query", id="execute_query"),
    pytest.param(lambda db: db.add_camera({"password": SECRET}, True), "add_camera", id="add_camera"),
    pytest.param(
        lambda db: cls_of("quorvi_vidara.fieldscan", "Fieldscan").scan(object(), "admin", SECRET, 1), "scan", id="scan"
    ),
    pytest.param(
        lambda db: cls_of("quorvi_vidara.relaycast", "Relaycast").rtsp_to_rtsp_publish(
            object(), ADDRESS, "rtsp://r/1", 1, 2
        ),
        "rtsp_to_rtsp_publish",
        id="rtsp_to_rtsp_publish",
    ),
    pytest.param(
        lambda db: cls_of("quorvi_vidara.burrow", "Burrow").parse_address(object(), url=ADDRESS, port=554),
        "parse_address",
        id="parse_address",
    ),
]


@pytest.mark.parametrize("call, name", WRONG_CALLS)
def test_a_wrong_call_shows_no_argument_value(store, call, name):
    """pybind11 would end the TypeError with "Invoked with:" and the arguments' reprs."""
    with pytest.raises(TypeError) as info:
        call(store)
    text = str(info.value)
    assert SECRET not in text and SECRET not in repr(info.value.args)
    # Still says which call failed and what it takes, and how it was called, by types.
    assert text.startswith(f"{name}(): incompatible ")
    assert "The following argument types are supported:\n    1. " in text
    assert "\n\nInvoked with values of the types: " in text
    # The original error, which holds the values, is kept nowhere.
    assert info.value.__cause__ is None and info.value.__context__ is None


def test_a_wrong_call_names_the_types_it_was_given(store):
    with pytest.raises(TypeError) as info:
        store.set("wifi_password", SECRET, flag=True)
    assert str(info.value).endswith("\n\nInvoked with values of the types: DB, str, str; kwargs: flag=bool")
