# Sourced by whatever runs this build's Windows programs under Wine: the
# settings they all share. The prefix's user has a name that is not plain
# ASCII, as many players' names are ("José" unless ARDVALE_WINE_USER names
# another), so every Windows test meets a profile folder such as
# C:\users\José. Wine takes the name from USER when its server starts.
#   . wine-env.sh BUILD_DIR   -> WINEPREFIX, wine_user, wine_profile (host path),
#                                wine_use_copy_of_prefix
wine_user="${ARDVALE_WINE_USER:-José}"
if [ "$wine_user" = José ]; then
  export WINEPREFIX="$1/wine-prefix"
else
  export WINEPREFIX="$1/wine-prefix-$wine_user"
fi
export USER="$wine_user" LOGNAME="$wine_user"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEARCH=win64
# No Mono or Gecko installer prompts in a prefix that never needs them.
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree=;mshtml=}"
wine_profile="$WINEPREFIX/drive_c/users/$wine_user"
wine_build="$1"
wine_env_dir="$(dirname "${BASH_SOURCE[0]}")"

# Moves this shell's Wine to a throw-away copy of the build's prefix inside
# the folder WORK (the build's own is made first if need be), so that
# nothing a test does there touches what the other tests see; programs then
# find DLLs only beside them.
#   wine_use_copy_of_prefix WORK
wine_use_copy_of_prefix() {
  "$wine_env_dir/wine-run.sh" "$wine_build" cmd /c exit >/dev/null 2>&1
  cp -a "$WINEPREFIX" "$1/prefix"
  export WINEPREFIX="$1/prefix"
  unset WINEPATH
}
