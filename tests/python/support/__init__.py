"""What the Python tests share: paths and small helpers, image and DICOM file writers,
damaged-file corpora, test arrays, a private X server (pytest has tests/python on sys.path through pyproject.toml)."""
