"""A fake ONVIF camera: SOAP over HTTP on loopback with canned answers shaped
like those of real cameras, WS-Security digest checking, optional HTTP Digest
(RFC 7616: MD5, SHA-256, with and without qop, stale nonces), fault injection,
a mode without Media2, a hang mode and a log of requests."""

import base64
import datetime
import hashlib
import http.server
import os
import re
import socket
import threading
import xml.etree.ElementTree as ET

NS = {
    "s": "http://www.w3.org/2003/05/soap-envelope",
    "wsse": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd",
    "wsu": "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd",
}

ENVELOPE = (
    '<?xml version="1.0" encoding="UTF-8"?>\n'
    '<SOAP-ENV:Envelope xmlns:SOAP-ENV="http://www.w3.org/2003/05/soap-envelope" '
    'xmlns:SOAP-ENC="http://www.w3.org/2003/05/soap-encoding" '
    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance" xmlns:xsd="http://www.w3.org/2001/XMLSchema" '
    'xmlns:wsa5="http://www.w3.org/2005/08/addressing" xmlns:tt="http://www.onvif.org/ver10/schema" '
    'xmlns:tds="http://www.onvif.org/ver10/device/wsdl" xmlns:trt="http://www.onvif.org/ver10/media/wsdl" '
    'xmlns:tr2="http://www.onvif.org/ver20/media/wsdl" xmlns:tptz="http://www.onvif.org/ver20/ptz/wsdl" '
    'xmlns:ter="http://www.onvif.org/ver10/error">'
    "<SOAP-ENV:Header></SOAP-ENV:Header><SOAP-ENV:Body>{body}</SOAP-ENV:Body></SOAP-ENV:Envelope>"
)

FAULT = (
    "<SOAP-ENV:Fault><SOAP-ENV:Code><SOAP-ENV:Value>SOAP-ENV:{code}</SOAP-ENV:Value>"
    "<SOAP-ENV:Subcode><SOAP-ENV:Value>{subcode}</SOAP-ENV:Value></SOAP-ENV:Subcode></SOAP-ENV:Code>"
    '<SOAP-ENV:Reason><SOAP-ENV:Text xml:lang="en">{reason}</SOAP-ENV:Text></SOAP-ENV:Reason></SOAP-ENV:Fault>'
)


def fault_answer(reason, code="Receiver", subcode="ter:ActionNotSupported"):
    """The bytes of a SOAP 1.2 fault (for `raw`) with its texts as given: str
    as UTF-8, bytes as they are, whatever their encoding."""
    data = ENVELOPE.format(body=FAULT.format(code="\x01", subcode="\x02", reason="\x03")).encode()
    for mark, text in ((b"\x01", code), (b"\x02", subcode), (b"\x03", reason)):
        data = data.replace(mark, text if isinstance(text, bytes) else text.encode())
    return data


def answer(body):
    """The bytes of an answer (for `raw`) whose body goes in as given."""
    return ENVELOPE.format(body="\x01").encode().replace(b"\x01", body)


PATHS = {
    "/onvif/device_service": "devicemgmt",
    "/onvif/Media": "media",
    "/onvif/Media2": "media2",
    "/onvif/PTZ": "ptz",
}
NAMESPACES = {
    "devicemgmt": "http://www.onvif.org/ver10/device/wsdl",
    "media": "http://www.onvif.org/ver10/media/wsdl",
    "media2": "http://www.onvif.org/ver20/media/wsdl",
    "ptz": "http://www.onvif.org/ver20/ptz/wsdl",
}

PAN_TILT_SPACE = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace"
ZOOM_SPACE = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace"
JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + bytes(range(256)) + b"\xff\xd9"


def media2_profiles(*tokens):
    """A Media2 GetProfiles answer listing profiles with these tokens, in order."""
    return (
        "<tr2:GetProfilesResponse>"
        + "".join(f'<tr2:Profiles token="{t}" fixed="true"><tr2:Name>{t}</tr2:Name></tr2:Profiles>' for t in tokens)
        + "</tr2:GetProfilesResponse>"
    )


def _vec(token, name, width, height, fps, bitrate, encoding="H264"):
    return (
        f"<tt:Name>{name}</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>{encoding}</tt:Encoding>"
        f"<tt:Resolution><tt:Width>{width}</tt:Width><tt:Height>{height}</tt:Height></tt:Resolution>"
        "<tt:Quality>5</tt:Quality><tt:RateControl>"
        f"<tt:FrameRateLimit>{fps}</tt:FrameRateLimit><tt:EncodingInterval>1</tt:EncodingInterval>"
        f"<tt:BitrateLimit>{bitrate}</tt:BitrateLimit></tt:RateControl>"
        "<tt:H264><tt:GovLength>50</tt:GovLength><tt:H264Profile>Main</tt:H264Profile></tt:H264>"
        "<tt:Multicast><tt:Address><tt:Type>IPv4</tt:Type><tt:IPv4Address>0.0.0.0</tt:IPv4Address></tt:Address>"
        "<tt:Port>0</tt:Port><tt:TTL>0</tt:TTL><tt:AutoStart>false</tt:AutoStart></tt:Multicast>"
        "<tt:SessionTimeout>PT60S</tt:SessionTimeout>"
    )


# The body of one video encoder configuration, for tests that build their own.
encoder_configuration = _vec


class FakeCamera:
    """Serves on (host, port); `port=0` picks a free one. Change the public
    attributes between calls to shape the next answers."""

    def __init__(
        self,
        host="127.0.0.1",
        port=0,
        user="admin",
        password="secret",
        clock_skew=0,
        media2=True,
        http_digest=False,
        reported_host="192.0.2.55:8899",
    ):
        self.user = user
        self.password = password
        self.clock_skew = clock_skew  # seconds the camera's clock is ahead
        self.media2 = media2  # offer the Media2 service
        self.media = True  # offer the Media service
        self.ptz = True
        self.http_digest = http_digest  # HTTP Digest instead of WS-Security
        # WWW-Authenticate fields of a Digest challenge, one header each; "{nonce}" is the fresh nonce.
        self.digest_challenges = ['Digest realm="fakecam", qop="auth", nonce="{nonce}", algorithm=MD5']
        self.digest_nonce = None  # one fixed nonce for every challenge instead of fresh ones
        self.body_first = False  # a body-less POST gets a 400 fault before any 401, as on some cameras
        self.get_services = True  # False: GetServices faults, GetCapabilities serves
        self.reported_host = reported_host  # host:port the camera puts in its service addresses
        self.answers = {}  # (service, op) -> response body XML
        self.faults = set()  # (service, op) answered with a SOAP fault
        self.raw = {}  # (service, op) -> (status, bytes): sent as they are
        self.hang = set()  # (service, op) never answered
        self.echo = set()  # (service, op) faulting with the request quoted as reason
        self.echo_pad = ""  # text before the quote in that reason
        self.snapshot_hang = False
        self.stream_uris = {}  # profile token -> stream address both media services give
        self.log = []  # one dict per request
        self.configurations = {
            "vec_main": _vec("vec_main", "MainStream", 1920, 1080, 25, 4096),
            "vec_sub": _vec("vec_sub", "SubStream", 640, 360, 15, 512),
        }
        self._stop = threading.Event()
        self._nonces = set()
        self._digest_nonces = {}  # nonce -> highest nc seen (0: none yet)
        self._stale = set()
        camera = self

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def do_POST(self):
                camera._soap(self)

            def do_GET(self):
                camera._snapshot(self)

        server_class = http.server.ThreadingHTTPServer
        if ":" in host:  # an IPv6 literal

            class server_class(http.server.ThreadingHTTPServer):
                address_family = socket.AF_INET6

        self._server = server_class((host, port), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, args=(0.05,), daemon=True)

    # ---- lifecycle ----
    @property
    def host(self):
        return self._server.server_address[0]

    @property
    def port(self):
        return self._server.server_address[1]

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._server.shutdown()
        self._server.server_close()

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    def shape(self, op, **services):
        """Shapes the next answers to `op` per service: "fault", "missing"
        (the service is not offered) or a response body."""
        for service, answer in services.items():
            if answer == "fault":
                self.faults.add((service, op))
            elif answer == "missing":
                setattr(self, service, False)
            elif answer is not None:
                self.answers[(service, op)] = answer

    def ops(self):
        """(service, operation) of every logged SOAP request, in order."""
        return [(e["service"], e["op"]) for e in self.log if "op" in e]

    # ---- SOAP ----
    def now(self):
        return datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(seconds=self.clock_skew)

    def _check_wsse(self, root):
        token = root.find("s:Header/wsse:Security/wsse:UsernameToken", NS)
        if token is None:
            return False
        user = token.findtext("wsse:Username", "", NS)
        digest = token.findtext("wsse:Password", "", NS)
        nonce = token.findtext("wsse:Nonce", "", NS)
        created = token.findtext("wsu:Created", "", NS)
        try:
            raw_nonce = base64.b64decode(nonce, validate=True)
            when = datetime.datetime.strptime(created, "%Y-%m-%dT%H:%M:%S.%fZ").replace(tzinfo=datetime.timezone.utc)
        except ValueError:
            return False
        expected = base64.b64encode(hashlib.sha1(raw_nonce + created.encode() + self.password.encode()).digest())
        fresh = abs((self.now() - when).total_seconds()) <= 10
        replay = nonce in self._nonces
        self._nonces.add(nonce)
        return user == self.user and digest.encode() == expected and fresh and not replay and len(raw_nonce) >= 16

    def expire_digest_nonces(self):
        """Every Digest nonce issued so far is answered with a stale=true challenge from now on."""
        self._stale.update(self._digest_nonces)

    def forget_digest_nonces(self):
        """Every Digest nonce issued so far is unknown from now on, as after a restart."""
        self._digest_nonces.clear()

    @staticmethod
    def parse_digest(header):
        """The parameters of an Authorization: Digest field, quoted-pairs undone."""
        if not header.startswith("Digest "):
            return None
        fields = {}
        for name, quoted, plain in re.findall(r'([\w*]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]*))', header[7:]):
            fields[name.lower()] = re.sub(r"\\(.)", r"\1", quoted) if quoted or not plain else plain
        return fields

    def _check_http_digest(self, handler, entry):
        """None when the request passes; else the extra challenge parameters (stale)."""
        # http.server reads header bytes as Latin-1; user names go as UTF-8.
        header = handler.headers.get("Authorization", "").encode("latin-1").decode("utf-8", "replace")
        fields = self.parse_digest(header)
        if fields is None:
            return ""
        entry["digest"] = fields
        hashes = {"md5": hashlib.md5, "sha-256": hashlib.sha256}
        algorithm = fields.get("algorithm", "MD5").lower()
        if algorithm not in hashes:
            return ""
        h = lambda text: hashes[algorithm](text.encode()).hexdigest()  # noqa: E731
        ha1 = h(f"{self.user}:fakecam:{self.password}")
        ha2 = h(f"POST:{fields.get('uri', '')}")
        nonce = fields.get("nonce")
        if "qop" in fields:
            expected = h(f"{ha1}:{nonce}:{fields.get('nc')}:{fields.get('cnonce')}:{fields.get('qop')}:{ha2}")
        else:
            expected = h(f"{ha1}:{nonce}:{ha2}")
        valid = (
            fields.get("username") == self.user
            and fields.get("realm") == "fakecam"
            and fields.get("uri") == handler.path
            and fields.get("response") == expected
            and nonce in self._digest_nonces
        )
        if not valid:
            return ""
        if nonce in self._stale:
            return ", stale=true"
        if "qop" in fields:
            nc = int(fields.get("nc", "0"), 16)
            if fields.get("qop") != "auth" or nc <= self._digest_nonces[nonce]:
                return ""  # a replayed count
            self._digest_nonces[nonce] = nc
        return None

    def _send(self, handler, status, body, content_type="application/soap+xml; charset=utf-8", headers=()):
        data = body if isinstance(body, bytes) else body.encode()
        handler.send_response(status)
        handler.send_header("Content-Type", content_type)
        handler.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            handler.send_header(k, v)
        handler.end_headers()
        try:
            handler.wfile.write(data)
        except ConnectionError:
            pass  # a client that refuses an answer too large closes while it is sent

    def _fault(self, handler, status, code, subcode, reason):
        self._send(handler, status, ENVELOPE.format(body=FAULT.format(code=code, subcode=subcode, reason=reason)))

    def _soap(self, handler):
        length = int(handler.headers.get("Content-Length", "0"))
        text = handler.rfile.read(length).decode()
        service = PATHS.get(handler.path)
        entry = {
            "path": handler.path,
            "service": service,
            "body": text,
            "length": length,
            "authorization": handler.headers.get("Authorization"),
            "content_type": handler.headers.get("Content-Type"),
        }
        self.log.append(entry)
        offered = {"media": self.media, "media2": self.media2, "ptz": self.ptz}
        if service is None or not offered.get(service, True):
            return self._send(handler, 404, "not found", "text/plain")
        try:  # logged before anything is checked, read again below
            entry["op"] = ET.fromstring(text).find("s:Body", NS)[0].tag.split("}")[1]
        except (ET.ParseError, IndexError, TypeError):
            pass
        if self.body_first and not text:
            return self._fault(handler, 400, "Sender", "ter:WellFormed", "End of file or no input")
        # HTTP authentication comes before the message is read, as on real cameras.
        if self.http_digest and "GetSystemDateAndTime" not in text:
            refusal = self._check_http_digest(handler, entry)
            if refusal is not None:
                entry["challenged"] = True
                nonce = self.digest_nonce or os.urandom(8).hex()
                self._digest_nonces.setdefault(nonce, 0)
                challenges = [c.replace("{nonce}", nonce) + refusal for c in self.digest_challenges]
                return self._send(handler, 401, "", "text/plain", [("WWW-Authenticate", c) for c in challenges])
        try:
            root = ET.fromstring(text)
            message = root.find("s:Body", NS)[0]
        except (ET.ParseError, IndexError, TypeError):
            return self._fault(handler, 400, "Sender", "ter:WellFormed", "bad request")
        op = message.tag.split("}")[1]
        entry["op"] = op
        entry["request"] = message
        if message.tag.split("}")[0][1:] != NAMESPACES[service]:
            return self._fault(handler, 400, "Sender", "ter:InvalidArgVal", "wrong namespace")
        if op != "GetSystemDateAndTime":
            if not self.http_digest and not self._check_wsse(root):
                entry["refused"] = True
                return self._fault(handler, 400, "Sender", "ter:NotAuthorized", "Sender not Authorized")
        key = (service, op)
        if key in self.hang:
            self._stop.wait(30)
            return
        if key in self.echo:
            token = root.find("s:Header/wsse:Security/wsse:UsernameToken", NS)
            quoted = " ".join(token.findtext(f"wsse:{n}", "", NS) for n in ("Nonce", "Password"))
            if entry.get("digest"):
                quoted += " " + " ".join(entry["digest"].get(n, "") for n in ("nonce", "response"))
            entry["quoted"] = quoted
            return self._fault(handler, 400, "Sender", "ter:InvalidArgVal", f"{self.echo_pad}bad token {quoted}")
        if key in self.raw:
            status, data = self.raw[key]
            return self._send(handler, status, data)
        if key in self.faults:
            return self._fault(handler, 500, "Receiver", "ter:ActionNotSupported", "Optional Action Not Implemented")
        if key in self.answers:
            return self._send(handler, 200, ENVELOPE.format(body=self.answers[key]))
        body = self._canned(service, op, message)
        if body is None:
            return self._fault(handler, 500, "Receiver", "ter:ActionNotSupported", "Optional Action Not Implemented")
        if isinstance(body, tuple):
            return self._fault(handler, 400, "Sender", *body)
        self._send(handler, 200, ENVELOPE.format(body=body))

    def _service_list(self):
        services = ["devicemgmt"] + [s for s in ("media", "media2", "ptz") if getattr(self, s)]
        paths = {v: k for k, v in PATHS.items()}
        out = []
        for s in services:
            out.append(
                f"<tds:Service><tds:Namespace>{NAMESPACES[s]}</tds:Namespace>"
                f"<tds:XAddr>http://{self.reported_host}{paths[s]}</tds:XAddr>"
                "<tds:Version><tt:Major>2</tt:Major><tt:Minor>60</tt:Minor></tds:Version></tds:Service>"
            )
        return "".join(out)

    def _profile(self, token, name, vec, ptz):
        ptz_conf = (
            '<tt:PTZConfiguration token="ptz_conf"><tt:Name>PTZ</tt:Name><tt:UseCount>2</tt:UseCount>'
            "<tt:NodeToken>ptz_node</tt:NodeToken>"
            f"<tt:DefaultContinuousPanTiltVelocitySpace>{PAN_TILT_SPACE}</tt:DefaultContinuousPanTiltVelocitySpace>"
            "<tt:DefaultPTZTimeout>PT5S</tt:DefaultPTZTimeout></tt:PTZConfiguration>"
            if ptz
            else ""
        )
        return (
            f'<tt:Name>{name}</tt:Name><tt:VideoSourceConfiguration token="vsc"><tt:Name>VS</tt:Name>'
            "<tt:UseCount>2</tt:UseCount><tt:SourceToken>vs0</tt:SourceToken>"
            '<tt:Bounds x="0" y="0" width="1920" height="1080"></tt:Bounds></tt:VideoSourceConfiguration>'
            f'<tt:VideoEncoderConfiguration token="{vec}">{self.configurations[vec]}</tt:VideoEncoderConfiguration>'
            + ptz_conf
        )

    def _canned(self, service, op, message):
        def arg(name):
            el = message.find(f"{{{NAMESPACES[service]}}}{name}")
            return None if el is None else (el.text or "")

        now = self.now()
        stream_host = f"{self.host}:554"
        if (service, op) == ("devicemgmt", "GetSystemDateAndTime"):
            return (
                "<tds:GetSystemDateAndTimeResponse><tds:SystemDateAndTime><tt:DateTimeType>NTP</tt:DateTimeType>"
                "<tt:DaylightSavings>false</tt:DaylightSavings><tt:TimeZone><tt:TZ>UTC0</tt:TZ></tt:TimeZone>"
                f"<tt:UTCDateTime><tt:Time><tt:Hour>{now.hour}</tt:Hour><tt:Minute>{now.minute}</tt:Minute>"
                f"<tt:Second>{now.second}</tt:Second></tt:Time><tt:Date><tt:Year>{now.year}</tt:Year>"
                f"<tt:Month>{now.month}</tt:Month><tt:Day>{now.day}</tt:Day></tt:Date></tt:UTCDateTime>"
                "</tds:SystemDateAndTime></tds:GetSystemDateAndTimeResponse>"
            )
        if (service, op) == ("devicemgmt", "GetServices"):
            if not self.get_services:
                return None
            return f"<tds:GetServicesResponse>{self._service_list()}</tds:GetServicesResponse>"
        if (service, op) == ("devicemgmt", "GetCapabilities"):
            ptz = f"<tt:PTZ><tt:XAddr>http://{self.reported_host}/onvif/PTZ</tt:XAddr></tt:PTZ>" if self.ptz else ""
            return (
                "<tds:GetCapabilitiesResponse><tds:Capabilities>"
                f"<tt:Device><tt:XAddr>http://{self.reported_host}/onvif/device_service</tt:XAddr></tt:Device>"
                f"<tt:Media><tt:XAddr>http://{self.reported_host}/onvif/Media</tt:XAddr><tt:StreamingCapabilities>"
                "<tt:RTPMulticast>false</tt:RTPMulticast></tt:StreamingCapabilities></tt:Media>"
                f"{ptz}</tds:Capabilities></tds:GetCapabilitiesResponse>"
            )
        if (service, op) == ("devicemgmt", "GetHostname"):
            return (
                "<tds:GetHostnameResponse><tds:HostnameInformation><tt:FromDHCP>false</tt:FromDHCP>"
                "<tt:Name>IPC-Front</tt:Name></tds:HostnameInformation></tds:GetHostnameResponse>"
            )
        if (service, op) == ("devicemgmt", "GetDeviceInformation"):
            return (
                "<tds:GetDeviceInformationResponse><tds:Manufacturer>Acme Vision</tds:Manufacturer>"
                "<tds:Model>AV-2000</tds:Model><tds:FirmwareVersion>V5.5.3 build 211203</tds:FirmwareVersion>"
                "<tds:SerialNumber>AV2000-0042</tds:SerialNumber><tds:HardwareId>1.0</tds:HardwareId>"
                "</tds:GetDeviceInformationResponse>"
            )
        if (service, op) == ("media", "GetProfiles"):
            return (
                "<trt:GetProfilesResponse>"
                f'<trt:Profiles fixed="true" token="Profile_1">{self._profile("Profile_1", "mainStream", "vec_main", True)}'
                f'</trt:Profiles><trt:Profiles fixed="true" token="Profile_2">'
                f"{self._profile('Profile_2', 'subStream', 'vec_sub', False)}</trt:Profiles>"
                "</trt:GetProfilesResponse>"
            )
        if (service, op) == ("media", "GetProfile"):
            token = arg("ProfileToken")
            if token not in ("Profile_1", "Profile_2"):
                return ("ter:InvalidArgVal", "ter:NoProfile")
            main = token == "Profile_1"
            body = self._profile(token, "mainStream" if main else "subStream", "vec_main" if main else "vec_sub", main)
            return f'<trt:GetProfileResponse><trt:Profile fixed="true" token="{token}">{body}</trt:Profile></trt:GetProfileResponse>'
        if (service, op) == ("media", "GetStreamUri"):
            token = arg("ProfileToken")
            uri = self.stream_uris.get(token, f"rtsp://{stream_host}/Streaming/Channels/{token}?transportmode=unicast")
            return (
                "<trt:GetStreamUriResponse><trt:MediaUri>"
                f"<tt:Uri>{uri}</tt:Uri>"
                "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
                "</trt:MediaUri></trt:GetStreamUriResponse>"
            )
        if (service, op) == ("media", "GetSnapshotUri"):
            return (
                "<trt:GetSnapshotUriResponse><trt:MediaUri>"
                f"<tt:Uri>http://{self.host}:{self.port}/snapshot/{arg('ProfileToken')}.jpg</tt:Uri>"
                "<tt:InvalidAfterConnect>false</tt:InvalidAfterConnect>"
                "<tt:InvalidAfterReboot>false</tt:InvalidAfterReboot><tt:Timeout>PT0S</tt:Timeout>"
                "</trt:MediaUri></trt:GetSnapshotUriResponse>"
            )
        if (service, op) == ("media", "GetVideoEncoderConfigurations"):
            return (
                "<trt:GetVideoEncoderConfigurationsResponse>"
                + "".join(
                    f'<trt:Configurations token="{t}">{c}</trt:Configurations>' for t, c in self.configurations.items()
                )
                + "</trt:GetVideoEncoderConfigurationsResponse>"
            )
        if (service, op) == ("media", "GetVideoEncoderConfiguration"):
            token = arg("ConfigurationToken")
            if token not in self.configurations:
                return ("ter:InvalidArgVal", "ter:NoConfig")
            return (
                "<trt:GetVideoEncoderConfigurationResponse>"
                f'<trt:Configuration token="{token}">{self.configurations[token]}</trt:Configuration>'
                "</trt:GetVideoEncoderConfigurationResponse>"
            )
        if (service, op) == ("media", "SetVideoEncoderConfiguration"):
            conf = message.find(f"{{{NAMESPACES['media']}}}Configuration")
            token = None if conf is None else conf.get("token")
            if token not in self.configurations:
                return ("ter:InvalidArgVal", "ter:NoConfig")
            inner = "".join(ET.tostring(c, encoding="unicode") for c in conf)
            self.configurations[token] = re.sub(r' xmlns:\w+="[^"]*"', "", inner).replace("ns0:", "tt:")
            return "<trt:SetVideoEncoderConfigurationResponse></trt:SetVideoEncoderConfigurationResponse>"
        if (service, op) == ("media2", "GetProfiles"):
            return (
                "<tr2:GetProfilesResponse>"
                '<tr2:Profiles token="Profile_1" fixed="true"><tr2:Name>mainStream</tr2:Name>'
                '<tr2:Configurations><tr2:VideoEncoder token="vec_main" GovLength="50" Profile="Main">'
                "<tt:Name>MainStream</tt:Name><tt:UseCount>1</tt:UseCount><tt:Encoding>H264</tt:Encoding>"
                "<tt:Resolution><tt:Width>1920</tt:Width><tt:Height>1080</tt:Height></tt:Resolution>"
                '<tt:RateControl ConstantBitRate="false"><tt:FrameRateLimit>25</tt:FrameRateLimit>'
                "<tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl><tt:Quality>5</tt:Quality>"
                "</tr2:VideoEncoder></tr2:Configurations></tr2:Profiles>"
                '<tr2:Profiles token="Profile_2" fixed="true"><tr2:Name>subStream</tr2:Name></tr2:Profiles>'
                "</tr2:GetProfilesResponse>"
            )
        if (service, op) == ("media2", "GetStreamUri"):
            token = arg("ProfileToken")
            uri = self.stream_uris.get(token, f"rtsp://{stream_host}/media2/{token}")
            return f"<tr2:GetStreamUriResponse><tr2:Uri>{uri}</tr2:Uri></tr2:GetStreamUriResponse>"
        if (service, op) == ("media2", "GetSnapshotUri"):
            return (
                f"<tr2:GetSnapshotUriResponse><tr2:Uri>http://{self.host}:{self.port}/snapshot/"
                f"{arg('ProfileToken')}-v2.jpg</tr2:Uri></tr2:GetSnapshotUriResponse>"
            )
        if (service, op) == ("ptz", "GetStatus"):
            return (
                "<tptz:GetStatusResponse><tptz:PTZStatus><tt:Position>"
                '<tt:PanTilt x="0.125" y="-0.5" space="http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace"/>'
                '<tt:Zoom x="0.25" space="http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace"/>'
                "</tt:Position><tt:MoveStatus><tt:PanTilt>IDLE</tt:PanTilt><tt:Zoom>IDLE</tt:Zoom></tt:MoveStatus>"
                f"<tt:UtcTime>{now.strftime('%Y-%m-%dT%H:%M:%SZ')}</tt:UtcTime></tptz:PTZStatus></tptz:GetStatusResponse>"
            )
        if (service, op) == ("ptz", "GetConfigurationOptions"):
            if arg("ConfigurationToken") != "ptz_conf":
                return ("ter:InvalidArgVal", "ter:NoConfig")
            rng = "<tt:XRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:XRange>"
            return (
                "<tptz:GetConfigurationOptionsResponse><tptz:PTZConfigurationOptions><tt:Spaces>"
                f"<tt:ContinuousPanTiltVelocitySpace><tt:URI>{PAN_TILT_SPACE}</tt:URI>{rng}"
                "<tt:YRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:YRange></tt:ContinuousPanTiltVelocitySpace>"
                "<tt:ContinuousPanTiltVelocitySpace><tt:URI>http://example.invalid/second</tt:URI>"
                f"{rng}<tt:YRange><tt:Min>-1</tt:Min><tt:Max>1</tt:Max></tt:YRange></tt:ContinuousPanTiltVelocitySpace>"
                f"<tt:ContinuousZoomVelocitySpace><tt:URI>{ZOOM_SPACE}</tt:URI>{rng}</tt:ContinuousZoomVelocitySpace>"
                "</tt:Spaces><tt:PTZTimeout><tt:Min>PT1S</tt:Min><tt:Max>PT1M</tt:Max></tt:PTZTimeout>"
                "</tptz:PTZConfigurationOptions></tptz:GetConfigurationOptionsResponse>"
            )
        if service == "ptz" and op in ("ContinuousMove", "GotoHomePosition", "Stop"):
            if arg("ProfileToken") not in ("Profile_1",):
                return ("ter:InvalidArgVal", "ter:NoProfile")
            return f"<tptz:{op}Response></tptz:{op}Response>"
        return None

    # ---- snapshots ----
    def _snapshot(self, handler):
        self.log.append({"path": handler.path, "authorization": handler.headers.get("Authorization")})
        if self.snapshot_hang:
            self._stop.wait(30)
            return
        if handler.path.startswith("/redirect"):
            return self._send(handler, 302, b"", "text/plain", [("Location", "/snapshot/Profile_1.jpg")])
        if not handler.path.startswith("/snapshot/"):
            return self._send(handler, 404, b"no such image", "text/plain")
        expected = "Basic " + base64.b64encode(f"{self.user}:{self.password}".encode()).decode()
        if handler.headers.get("Authorization") != expected:
            return self._send(
                handler, 401, b"unauthorized", "text/plain", [("WWW-Authenticate", 'Basic realm="fakecam"')]
            )
        self._send(handler, 200, JPEG, "image/jpeg")
