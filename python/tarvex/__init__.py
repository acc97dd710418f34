"""Tarvex: circuit simulation for power electronics.

The native engine is the extension module ``tarvex._tarvex``; its API is offered as
``tarvex.v2``.
"""

from tarvex import v2

__version__ = v2.__version__

__all__ = ["v2", "__version__"]
