# Development settings, as an initial cache:
#   cmake -C cmake/config/dev.cmake -S . -B build-dev
# Nothing here is a secret; release values come from the release pipeline's
# own cache file in the same form.
set(TC_DEV_URL "http://localhost:1420" CACHE STRING "")
# A local update server for trying the update check (tools/ or a test fixture).
set(TC_UPDATER_ENDPOINT "http://127.0.0.1:1430/latest-{{target}}-{{arch}}.json" CACHE STRING "")
# The base64 of a development minisign public key (minisign -G; base64 -w0 key.pub).
set(TC_UPDATER_PUBKEY "" CACHE STRING "")
