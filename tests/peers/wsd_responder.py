"""WS-Discovery responders: one multicast socket per simulated device on the
loopback of a test's namespace, each answering Probes for its types with a
unicast ProbeMatches, as cameras do (or, for a Flood, as a hostile neighbour
does). A log records every Probe seen."""

import itertools
import select
import socket
import struct
import threading
import time
import uuid
import xml.etree.ElementTree as ET

GROUP = ("239.255.255.250", 3702)
NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "a": "http://schemas.xmlsoap.org/ws/2004/08/addressing",
    "d": "http://schemas.xmlsoap.org/ws/2005/04/discovery",
}
NVT = ("http://www.onvif.org/ver10/network/wsdl", "NetworkVideoTransmitter")

MATCHES = (
    '<?xml version="1.0" encoding="UTF-8"?>'
    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" '
    'xmlns:wsa="http://schemas.xmlsoap.org/ws/2004/08/addressing" '
    'xmlns:wsdd="http://schemas.xmlsoap.org/ws/2005/04/discovery" '
    'xmlns:tdn="http://www.onvif.org/ver10/network/wsdl">'
    "<SOAP-ENV:Header><wsa:MessageID>uuid:{own_id}</wsa:MessageID><wsa:RelatesTo>{relates}</wsa:RelatesTo>"
    "<wsa:To>http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous</wsa:To>"
    "<wsa:Action>http://schemas.xmlsoap.org/ws/2005/04/discovery/ProbeMatches</wsa:Action></SOAP-ENV:Header>"
    "<SOAP-ENV:Body><wsdd:ProbeMatches><wsdd:ProbeMatch><wsa:EndpointReference><wsa:Address>{epr}</wsa:Address>"
    "</wsa:EndpointReference><wsdd:Types>tdn:NetworkVideoTransmitter</wsdd:Types>"
    "<wsdd:Scopes>{scopes}</wsdd:Scopes>"
    "<wsdd:XAddrs>{xaddrs}</wsdd:XAddrs><wsdd:MetadataVersion>10</wsdd:MetadataVersion></wsdd:ProbeMatch>"
    "</wsdd:ProbeMatches></SOAP-ENV:Body></SOAP-ENV:Envelope>"
)
SCOPES = "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Cam"


class Device:
    def __init__(self, xaddrs, epr=None, relates_to=None, raw=None, types=(NVT,)):
        self.xaddrs = xaddrs  # the XAddrs text, as announced; bytes go as they are, UTF-8 or not
        self.epr = epr or f"urn:uuid:{uuid.uuid4()}"
        self.relates_to = relates_to  # answer as if to another probe
        self.raw = raw  # bytes sent instead of a ProbeMatches
        self.types = set(types)

    def answers(self, message_id):
        """The datagrams that answer one Probe."""
        if self.raw is not None:
            yield self.raw
            return
        raw_xaddrs = isinstance(self.xaddrs, bytes)
        yield (
            MATCHES.format(
                own_id=uuid.uuid4(),
                relates=self.relates_to or message_id,
                epr=self.epr,
                scopes=SCOPES,
                xaddrs="\x01" if raw_xaddrs else self.xaddrs,
            )
            .encode()
            .replace(b"\x01", self.xaddrs if raw_xaddrs else b"\x01")
        )


class Flood(Device):
    """A neighbour that answers each Probe with `datagrams` ProbeMatches, `gap`
    seconds apart, each of a new service naming `addresses` distinct XAddrs.
    Service k (counted over all Probes) names http://10.<k/256>.<k%256>.1:<n>
    for n = 1..addresses, so a record tells its service and its position.
    With `scopes`, each service also names that many one-letter scopes (cheap
    to send, dear to keep)."""

    def __init__(self, datagrams, addresses, gap=0.002, scopes=0):
        super().__init__("")
        self.datagrams, self.addresses, self.gap = datagrams, addresses, gap
        self.scopes = " ".join("s" * scopes) if scopes else SCOPES
        self._services = itertools.count()

    def answers(self, message_id):
        for _ in range(self.datagrams):
            k = next(self._services)
            host = f"10.{k // 256 % 256}.{k % 256}.1"
            xaddrs = " ".join(f"http://{host}:{n}" for n in range(1, self.addresses + 1))
            yield MATCHES.format(
                own_id=uuid.uuid4(),
                relates=message_id,
                epr=f"urn:uuid:{uuid.uuid4()}",
                scopes=self.scopes,
                xaddrs=xaddrs,
            ).encode()
            time.sleep(self.gap)


class Responder:
    def __init__(self, devices, interface="127.0.0.1"):
        self.devices = list(devices)
        self.probes = []  # (message id, [(ns, local)], sender)
        self._lock = threading.Lock()
        self._sockets = []
        for _ in self.devices:
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(GROUP)
            mreq = struct.pack("4s4s", socket.inet_aton(GROUP[0]), socket.inet_aton(interface))
            s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, mreq)
            self._sockets.append(s)
        self._wake_r, self._wake_w = socket.socketpair()
        self._thread = threading.Thread(target=self._serve, daemon=True)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._wake_w.send(b"x")
        self._thread.join(5)
        for s in self._sockets + [self._wake_r, self._wake_w]:
            s.close()

    def _serve(self):
        while True:
            ready, _, _ = select.select(self._sockets + [self._wake_r], [], [])
            if self._wake_r in ready:
                return
            for s in ready:
                data, sender = s.recvfrom(65536)
                self._answer(self.devices[self._sockets.index(s)], s, data, sender)

    def _answer(self, device, sock, data, sender):
        try:
            root = ET.fromstring(data)
        except ET.ParseError:
            return
        probe = root.find("s:Body/d:Probe", NS)
        if probe is None:
            return
        message_id = root.findtext("s:Header/a:MessageID", "", NS)
        types_el = probe.find("d:Types", NS)
        wanted = []
        for name in (types_el.text or "").split() if types_el is not None else []:
            prefix, _, local = name.rpartition(":")
            wanted.append((_namespace_of(data, prefix), local))
        with self._lock:
            if device is self.devices[0]:
                self.probes.append((message_id, wanted, sender))
        if wanted and not device.types.intersection(wanted):
            return
        for payload in device.answers(message_id):
            sock.sendto(payload, sender)


def _namespace_of(data, prefix):
    """The namespace bound to `prefix` in the probe's text."""
    text = data.decode("utf-8", "replace")
    marker = f'xmlns:{prefix}="'
    start = text.find(marker)
    if start < 0:
        return ""
    start += len(marker)
    return text[start : text.find('"', start)]
