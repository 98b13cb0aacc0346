#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-qpa-plugins
  libcurl4-openssl-dev libssl-dev openssl ca-certificates libpsl-dev publicsuffix
  qtkeychain-qt6-dev gnome-keyring dbus dbus-x11 libsecret-tools
  libbenchmark-dev hyperfine curl wget wget2 aria2 nghttp2-server libnghttp2-dev time
  clang-14 libfuzzer-14-dev libclang-rt-14-dev clang-format-14
  xvfb xauth fonts-dejavu-core
  fonts-wine
  librsvg2-bin dpkg-dev lintian desktop-file-utils appstream imagemagick
  systemd man-db strace
  at-spi2-core python3-pyatspi
  libexiv2-dev libimage-exiftool-perl libxml2-utils python3
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
sudo=()
[[ $(id -u) -eq 0 ]] || sudo=(sudo)
export DEBIAN_FRONTEND=noninteractive

# Another package manager (unattended upgrades, often, on a fresh machine) may hold Debian's
# locks. The install waits for the dpkg lock by itself; the lists' lock has no time-out of its
# own, so the update is tried again every 10 s while that lock is what stops it, for 10 minutes.
update_lists() {
  local deadline=$((SECONDS + 600)) output
  while :; do
    if output=$("${sudo[@]}" apt-get update -qq 2>&1); then
      [[ -z "$output" ]] || printf '%s\n' "$output"
      return 0
    fi
    if [[ "$output" == *"/var/lib/apt/lists/lock"* ]] && ((SECONDS < deadline)); then
      echo "Another package manager holds the package lists; trying again in 10 s." >&2
      sleep 10
      continue
    fi
    printf '%s\n' "$output" >&2
    return 1
  done
}
update_lists
"${sudo[@]}" apt-get install -o DPkg::Lock::Timeout=600 -y -qq --no-install-recommends "${missing[@]}"
