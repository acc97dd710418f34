"""The v2 API: this module is the native extension module itself."""

import sys

from tarvex import _tarvex

# Importing tarvex.v2 yields the native module object, so every class, enumeration,
# function, __doc__ and __version__ of _tarvex is reached under this name unchanged.
sys.modules[__name__] = _tarvex
