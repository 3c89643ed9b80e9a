# Sourced by every script that runs Wine: the checkout's own prefix, build/wine, unless WINEPREFIX
# is set. Never the user's own prefix in HOME, whose C:\plixum_log and %TEMP%\PLIX hold their real
# logs and dumps, and which another checkout's tests may be using.
if [ -z "${WINEPREFIX:-}" ]; then
  WINEPREFIX="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/wine"
fi
export WINEPREFIX
export WINEDEBUG=-all
# No Mono or Gecko installer, and no desktop menus written into $HOME.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
