#!/usr/bin/env bash
# Fetches Debian's arm64 packages for the board build and the emulated board,
# without adding an architecture to this machine: apt runs on a state of its
# own (sources list, package lists, cache, an empty dpkg status) kept in DIR,
# so nothing of the system's apt or dpkg is read or changed. apt checks every
# package against the archive's signed index (Debian's archive keyring), as
# for an ordinary install.
#
#   fetch-arm64.sh DIR PACKAGE...
#
# A PACKAGE may be a metapackage ending in ":first-dependency" (for example
# linux-image-arm64:first-dependency), which fetches the package that the
# metapackage depends on first: the kernel of the day, not the metapackage.
#
# DIR then holds:
#   apt/      the private state; apt/cache/ keeps the downloaded .deb files,
#             so a second run with the same DIR (or the same
#             EV_ARM64_APT_STATE) downloads nothing new
#   sysroot/  every fetched package unpacked, but for kernel packages
#             (linux-image-*), which are large and of which a caller wants a
#             file or two: those stay packed
#   debs      the paths of the fetched .deb files, one a line
#   stamp     the packages' file names, one a line
#
# The package lists are fetched again when they are older than a day
# (EV_ARM64_REFRESH=1 forces it; EV_ARM64_OFFLINE=1 never fetches them).
set -euo pipefail

dir="${1:?usage: fetch-arm64.sh DIR PACKAGE...}"
shift
[[ $# -gt 0 ]] || { echo "fetch-arm64.sh: no package named" >&2; exit 2; }

# EV_ARM64_APT_STATE names another folder for apt/ (scripts/build-arm64.sh
# keeps it in the user's cache, where every checkout of the machine finds the
# files that an earlier one downloaded).
state="${EV_ARM64_APT_STATE:-$dir/apt}"
mkdir -p "$dir" "$state/lists/partial" "$state/cache/archives/partial" "$state/preferences.d"
dir="$(cd "$dir" && pwd)"
state="$(cd "$state" && pwd)"
touch "$state/status"

# Debian 12's archive, for arm64 only, signed with Debian's archive key.
keyring=/usr/share/keyrings/debian-archive-keyring.gpg
cat >"$state/sources.list" <<LIST
deb [arch=arm64 signed-by=$keyring] http://deb.debian.org/debian bookworm main
deb [arch=arm64 signed-by=$keyring] http://deb.debian.org/debian bookworm-updates main
deb [arch=arm64 signed-by=$keyring] http://deb.debian.org/debian-security bookworm-security main
LIST

apt_options=(
  -o "Dir::State=$state" -o "Dir::State::Lists=$state/lists" -o "Dir::State::status=$state/status"
  -o "Dir::Cache=$state/cache" -o "Dir::Etc::SourceList=$state/sources.list" -o "Dir::Etc::SourceParts=-"
  # Kept explicitly: a system setting may turn the package cache off, and
  # without it every look-up parses the whole lists again.
  -o "Dir::Cache::pkgcache=$state/cache/pkgcache.bin" -o "Dir::Cache::srcpkgcache=$state/cache/srcpkgcache.bin"
  # No pin of the system's changes which version is fetched.
  -o "Dir::Etc::Preferences=$state/preferences" -o "Dir::Etc::PreferencesParts=$state/preferences.d"
  -o "APT::Architecture=arm64" -o "APT::Architectures::=arm64" -o "Acquire::Languages=none"
  # apt's download helper would drop to the user _apt, who may not write here.
  -o "APT::Sandbox::User=root"
)

lists_age_ok() {
  local release
  release="$(ls "$state/lists/"*bookworm_InRelease 2>/dev/null | head -n 1)"
  [[ -n "$release" ]] && [[ -n "$(find "$release" -mmin -1440)" ]]
}
if [[ "${EV_ARM64_OFFLINE:-0}" != 1 ]] && { [[ "${EV_ARM64_REFRESH:-0}" == 1 ]] || ! lists_age_ok; }; then
  apt-get "${apt_options[@]}" -q update
fi

# Names to fetch: a metapackage's first dependency stands for it.
names=()
for package in "$@"; do
  if [[ "$package" == *:first-dependency ]]; then
    meta="${package%:first-dependency}"
    first="$(apt-cache "${apt_options[@]}" depends --no-recommends --no-suggests "$meta" |
      sed -n 's/^ *Depends: //p' | head -n 1)"
    [[ -n "$first" ]] || { echo "fetch-arm64.sh: $meta depends on nothing" >&2; exit 1; }
    names+=("$first")
  else
    names+=("$package")
  fi
done

# apt-get download fetches what the cache lacks and checks each file
# against the signed index; one look-up then names the candidate's file of
# every package (as apt stores it: an epoch's colon written %3a).
archives="$state/cache/archives"
(cd "$archives" && apt-get "${apt_options[@]}" -q download "${names[@]}")
files=()
while read -r package version; do
  files+=("${package}_${version//:/%3a}_arm64.deb")
done < <(apt-cache "${apt_options[@]}" show --no-all-versions "${names[@]}" |
  awk '/^Package: /{p=$2} /^Version: /{print p, $2}')
for file in "${files[@]}"; do
  [[ -f "$archives/$file" ]] || { echo "fetch-arm64.sh: $file was not fetched" >&2; exit 1; }
done

# Unpack afresh when the set of packages changed.
stamp="$(printf '%s\n' "${files[@]}" | sort)"
if [[ ! -f "$dir/stamp" || "$(cat "$dir/stamp")" != "$stamp" ]]; then
  rm -rf "$dir/sysroot"
  mkdir -p "$dir/sysroot"
  : >"$dir/debs"
  for file in "${files[@]}"; do
    printf '%s\n' "$archives/$file" >>"$dir/debs"
    [[ "$file" == linux-image-* ]] || dpkg-deb -x "$archives/$file" "$dir/sysroot"
  done
  printf '%s\n' "$stamp" >"$dir/stamp"
fi
