"""PostScript names as handed back to Python."""


class PSLiteral:
    """A PostScript literal name (``/Name``); ``name`` holds its text.

    The extension gives the name's UTF-8 bytes; they are kept as ``str`` when
    they decode, as ``bytes`` otherwise, so no name is ever lost.
    """

    __slots__ = ("name",)

    def __init__(self, name):
        if isinstance(name, (bytes, bytearray)):
            raw = bytes(name)
            try:
                name = raw.decode("utf-8")
            except UnicodeDecodeError:
                name = raw
        self.name = name

    def __repr__(self):
        name = self.name
        if isinstance(name, bytes):
            name = name.decode("latin-1")
        return "/" + name
