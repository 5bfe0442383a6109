"""The host's settings. A device reads them from its provisioning; here, from the environment."""

import os

TUNNEL_HOST = os.environ.get("VIDARA_TUNNEL_HOST", "tunnel.invalid")
RTSP_SERVER_BASE_URL = os.environ.get("VIDARA_RTSP_SERVER_BASE_URL", "rtsp://relay.invalid:8554/live")
