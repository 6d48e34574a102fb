"""Exceptions raised by the PostScript lexer and parser classes."""


class PSException(Exception):
    """Base class of the PostScript parsing errors."""


class PSEOF(PSException):
    """The end of the data was reached where a token or object was expected."""


class PSSyntaxError(PSException):
    """The data is not valid PostScript/PDF syntax at this point."""
