#!/usr/bin/env bash
# Installs the Debian packages the build, the program and the tests need, when any is missing.
set -euo pipefail

packages=(
  build-essential cmake pkg-config
  qt6-base-dev qt6-qpa-plugins
  libcurl4-openssl-dev libssl-dev openssl ca-certificates libpsl-dev publicsuffix
  qtkeychain-qt6-dev gnome-keyring dbus dbus-x11 libsecret-tools
  libbenchmark-dev hyperfine curl wget wget2 aria2 nghttp2-server libnghttp2-dev time
  clang-14 libfuzzer-14-dev libclang-rt-14-dev
  xvfb xauth fonts-dejavu-core
  fonts-wine
  librsvg2-bin dpkg-dev lintian desktop-file-utils appstream imagemagick
  systemd man-db
  at-spi2-core python3-pyatspi
  libexiv2-dev libimage-exiftool-perl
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
"${sudo[@]}" apt-get update -qq
"${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
