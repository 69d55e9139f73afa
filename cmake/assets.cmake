# Placeholder until the page build is wired in: no generated asset sources.
set(ORVANE_ASSET_SOURCE "")
