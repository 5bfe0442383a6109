"""Stand-in for the host's settings, as tests expect them."""

TUNNEL_HOST = "127.0.0.1"
RTSP_SERVER_BASE_URL = "rtsp://127.0.0.1:8554"
