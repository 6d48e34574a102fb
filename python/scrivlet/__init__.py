"""Companion package of the ``_tessera`` extension module.

``_tessera`` imports a few classes from here at run time (the PostScript
exceptions, ``PSLiteral`` and ``PDFObjRef``) and looks for CMap data files in
the ``cmap`` folder beside this file.
"""

__all__ = ["psexceptions", "psparser", "pdftypes"]
