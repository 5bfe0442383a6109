"""Stand-in for the host application's package: the built modules join it."""

from pkgutil import extend_path

__path__ = extend_path(__path__, __name__)
__version__ = "1.4.2"
