"""Stand-in for the document component package: fixed answers per tool."""
