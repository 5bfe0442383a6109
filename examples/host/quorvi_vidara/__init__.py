"""The host application's package: the service modules install into it."""

from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
__version__ = "1.0.0"
