"""PDF object references as handed back to Python."""


class PDFObjRef:
    """An indirect reference to object ``objid`` of ``doc``.

    ``resolve()`` fetches the object through the document's ``getobj``, so it
    shares the document's cache of resolved objects.
    """

    __slots__ = ("doc", "objid", "genno")

    def __init__(self, doc, objid, genno=0):
        self.doc = doc
        self.objid = objid
        self.genno = genno

    def __repr__(self):
        return "<PDFObjRef:%d>" % self.objid

    def resolve(self, default=None):
        if self.doc is None:
            return default
        return self.doc.getobj(self.objid)
