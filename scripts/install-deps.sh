#!/usr/bin/env bash
# Installs the Debian 12 packages the build and tests need (with `--bench`, the benchmarks' too);
# silent when all are present.
set -euo pipefail

# One list for every package the project needs; add new ones here.
PACKAGES=(
  build-essential
  cmake
  ninja-build
  pkg-config
  ccache
  git
  libgtest-dev
  libgmock-dev
  googletest
  libbenchmark-dev
  nlohmann-json3-dev
  libfmt-dev
  # Header-only flat maps: a record's fields and their metadata in one block each, not a tree node per field.
  libboost-dev
  libsodium-dev
  libargon2-dev
  libssl-dev
  librust-blake3-dev
  libsqlite3-dev
  libicu-dev
  libpsl-dev
  # The Public Suffix List the build compiles when ../shared/data has none.
  publicsuffix
  libsecret-1-dev
  libcurl4-openssl-dev
  libcpp-httplib-dev
  # QR codes of new authenticator secrets.
  libqrencode-dev
  # Owner confirmation with the login password (device approvals and revocation).
  libpam0g-dev
  gnome-keyring
  dbus
  libglib2.0-bin
  python3
  # The style check of the C++ sources.
  clang-format
  # The desktop shell: window and page, tray, global shortcut, embedded files.
  libgtk-3-dev
  libwebkit2gtk-4.1-dev
  libayatana-appindicator3-dev
  libkeybinder-3.0-dev
  libbrotli-dev
  fonts-noto-cjk
  # End-to-end test: a private display and the WebDriver of WebKitGTK.
  xvfb
  xauth
  webkit2gtk-driver
  # QR code tests: rasterise the drawn code and decode it back.
  librsvg2-bin
  zbar-tools
  # End-to-end test of the browser bridge: a real browser and its WebDriver.
  chromium
  chromium-driver
  # Fuzz targets: clang with libFuzzer and the sanitizer run-times.
  clang
  libclang-rt-14-dev
  # The linker of every build (much faster than the default one).
  lld
)

# `--bench`: the opening benchmark's anchor too (bench/keepassxc_anchor.sh), which nothing else needs.
if [[ "${1:-}" == --bench ]]; then
  PACKAGES+=(keepassxc)
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$pkg" 2>/dev/null || true)
  if [[ "$status" != installed ]]; then
    missing+=("$pkg")
  fi
done

# The web UI is built with node and npm. A node installed some other way (a newer release
# than Debian's) is kept; Debian's packages are installed only when there is none.
if ! command -v node >/dev/null 2>&1; then
  missing+=(nodejs npm)
fi

if ((${#missing[@]} == 0)); then
  exit 0
fi

as_root=()
if ((EUID != 0)); then
  if command -v sudo >/dev/null 2>&1; then
    as_root=(sudo)
  else
    echo "install-deps: these packages are missing and installing them needs root: ${missing[*]}" >&2
    exit 1
  fi
fi

echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
