#!/usr/bin/env bash
# install-deps.sh [DEPS_DIR]   (default: .deps in the repository)
#
# Installs the C++20 dependency stack on Debian 12 (bookworm), x86_64:
#   1. Debian packages (apt-get, --no-install-recommends)
#   2. ONNX Runtime 1.21.0 into DEPS_DIR/third_party/onnxruntime/{include,lib}:
#        headers  <- Debian trixie package libonnxruntime-dev (downloaded with a private,
#                    temporary apt config; nothing from trixie is installed)
#        library  <- npm package onnxruntime-node@1.21.0 (bin/napi-v3/linux/x64)
#      plus lib/cmake/onnxruntime/onnxruntimeConfig.cmake (target onnxruntime::onnxruntime).
# Idempotent: every step checks first and skips work already done.
# Needs root for apt (uses sudo when not root). No host names are hard-coded: the Debian
# mirror URI is read from this machine's apt sources; npm uses its configured registry.
set -euo pipefail

DEPS_DIR=${1:-$(cd "$(dirname "$0")/.." && pwd)/.deps}
ORT_VERSION=1.21.0
ORT_DEB_VERSION=1.21.0+dfsg-1          # trixie's libonnxruntime-dev (headers only)
ORT_SUITE=trixie
ORT_SO_SHA256_X64=05bfddeefc536a44478c20226218dae8853995518bb2a994b4fa15a996f5f412

APT_PKGS=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-stacktrace1.81-dev nlohmann-json3-dev libyaml-cpp-dev libsqlite3-dev sqlite3
  libfmt-dev libcli11-dev ccache
  libraw-dev libturbojpeg0-dev libjpeg62-turbo-dev libheif-dev libexempi-dev libexiv2-dev
  librocksdb-dev libzstd-dev liblz4-dev libsnappy-dev libbz2-dev zlib1g-dev
  ocl-icd-opencl-dev opencl-headers pocl-opencl-icd clinfo
  libcurl4-openssl-dev libsodium-dev libzip-dev libarchive-dev libplist-dev
  # Low Data Mode: NetworkManager's metered state over D-Bus (sd-bus); its tests run a
  # private dbus-daemon
  libsystemd-dev dbus-daemon
  libeigen3-dev libopencv-dev libdlib-dev libdlib-data
  # the foreground masks of duplicate detection
  libroaring-dev
  # the saliency heatmap of the subject-and-scene pass
  libopencv-contrib-dev
  # style packages (packed edit models)
  libflatbuffers-dev flatbuffers-compiler
  # the catalog editor's plug-in: its modules are compiled with luac5.1 at build time, and
  # its tests run them under lua5.1 with LuaSocket
  lua5.1 lua-socket
  python3-onnx python3-numpy
  libgtest-dev libgmock-dev libbenchmark-dev uuid-dev libssl-dev
  # the vision tool's colour management and watermark text
  liblcms2-dev libfreetype-dev libharfbuzz-dev libfontconfig-dev fonts-dejavu-core libicu-dev
  # the vision tool's PNG and TIFF export encoders
  libpng-dev libtiff-dev libwebp-dev
  # the vision tool's open-eye check (OpenCV's eye cascades)
  opencv-data
  # formatting check, by the clang-format of the compiler's own version
  clang-format-19
  # the card import's tests on volumes that fold case: exFAT and FAT images mounted through
  # FUSE (the tests skip where FUSE or a loop device cannot be had), NTFS images through
  # ntfs-3g and lowntfs-3g, and an ext4 folder seen through a FUSE view of it (bindfs)
  exfat-fuse exfatprogs fusefat dosfstools fuse3 ntfs-3g bindfs
  # the power-cut test: the library's ext4 image on a btrfs volume, copied by reflink
  btrfs-progs e2fsprogs
  # the desktop tests read the XMP sidecars they write back through exiftool
  libimage-exiftool-perl
  # the one compiler of every build (Debian's clang 14 cannot compile the project): clang 19
  # with libFuzzer and the sanitizer runtimes, lld to link, and llvm-19 for the symbolizer
  clang-19 libclang-rt-19-dev llvm-19 lld-19
  # the front-end's browser tests, and Vietnamese glyphs in the page
  chromium fonts-noto-core
  # the desktop window: GTK 3, WebKitGTK 4.1, the bundled pages stored with brotli, and a
  # virtual display for its tests, where xdotool types into the folder chooser
  libwebkit2gtk-4.1-dev libgtk-3-dev libbrotli-dev xvfb xauth dbus xdotool
  # libzip-dev's CMake config (find_package(libzip)) fails unless these binaries exist:
  zipcmp zipmerge ziptool
  # for the ONNX Runtime steps below:
  ca-certificates curl tar gzip binutils
)

log() { printf '[install-deps] %s\n' "$*" >&2; }
die() { printf '[install-deps] ERROR: %s\n' "$*" >&2; exit 1; }

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  command -v sudo >/dev/null || die "run as root (or install sudo)"
  SUDO=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive

case "$(uname -m)" in
  x86_64)  NPM_ARCH=x64;   DEB_ARCH=amd64 ;;
  aarch64) NPM_ARCH=arm64; DEB_ARCH=arm64 ;;   # untested
  *) die "unsupported architecture $(uname -m)" ;;
esac

mkdir -p "$DEPS_DIR"
DEPS_DIR=$(cd "$DEPS_DIR" && pwd)
ORT_DIR=$DEPS_DIR/third_party/onnxruntime
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

# ---------------------------------------------------------------- 1. apt packages
pkg_missing() {
  local p missing=()
  for p in "$@"; do
    [[ $(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null) == ii* ]] || missing+=("$p")
  done
  printf '%s\n' "${missing[@]}"
}
APT_UPDATED=0
apt_install() {
  local missing
  mapfile -t missing < <(pkg_missing "$@" | sed '/^$/d')
  if ((${#missing[@]} == 0)); then return 0; fi
  log "apt: installing ${#missing[@]} missing package(s): ${missing[*]}"
  if ((APT_UPDATED == 0)); then "${SUDO[@]}" apt-get update -qq; APT_UPDATED=1; fi
  "${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
apt_install "${APT_PKGS[@]}"
log "apt packages: ok"

# ---------------------------------------------------------------- 2a. ONNX Runtime headers
HDR_STAMP=$ORT_DIR/include/.stamp
if [[ -f $HDR_STAMP && $(<"$HDR_STAMP") == "$ORT_DEB_VERSION" && -f $ORT_DIR/include/onnxruntime_cxx_api.h ]]; then
  log "onnxruntime headers $ORT_DEB_VERSION: already present"
else
  # Debian mirror URI of this machine's main archive (deb822 first, then one-line format).
  # shellcheck source=/dev/null
  codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
  [[ -n $codename ]] || die "cannot read VERSION_CODENAME from /etc/os-release"
  uri=""
  shopt -s nullglob
  for f in /etc/apt/sources.list.d/*.sources; do
    uri=$(awk -v s="$codename" '
      BEGIN { RS = ""; FS = "\n" }
      { suites = ""; uris = ""; types = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Suites:/) { suites = $i; sub(/^Suites:[ \t]*/, "", suites) }
          if ($i ~ /^URIs:/)   { uris = $i;   sub(/^URIs:[ \t]*/, "", uris) }
          if ($i ~ /^Types:/)  { types = $i }
          if ($i ~ /^Enabled:[ \t]*no/) { next }
        }
        n = split(suites, a, /[ \t]+/)
        for (k = 1; k <= n; k++) if (a[k] == s && types ~ /(^|[ \t])deb([ \t]|$)/) { split(uris, u, /[ \t]+/); print u[1]; exit }
      }' "$f")
    [[ -n $uri ]] && break
  done
  if [[ -z $uri ]]; then
    for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
      [[ -f $f ]] || continue
      uri=$(awk -v s="$codename" '
        $1 == "deb" { i = 2; if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) i++; i++ }
                      if ($(i + 1) == s) { print $i; exit } }' "$f")
      [[ -n $uri ]] && break
    done
  fi
  shopt -u nullglob
  [[ -n $uri ]] || die "no apt source for suite '$codename' found in /etc/apt"
  log "onnxruntime headers: using $ORT_SUITE from this machine's Debian mirror"

  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  A=$TMP/apt
  mkdir -p "$A/lists/partial" "$A/cache/archives/partial" "$A/dl"
  echo "deb [arch=$DEB_ARCH signed-by=$keyring] $uri $ORT_SUITE main" > "$A/sources.list"
  APT_OPTS=(
    -o "Dir::Etc::sourcelist=$A/sources.list" -o Dir::Etc::sourceparts=/dev/null
    -o "Dir::State::Lists=$A/lists" -o "Dir::Cache=$A/cache"
    -o Dir::Etc::preferencesparts=/dev/null -o APT::Sandbox::User=root
  )
  apt-get "${APT_OPTS[@]}" update -qq \
    || die "apt-get update for $ORT_SUITE failed (an old debian-archive-keyring lacks the trixie keys: apt-get install debian-archive-keyring)"
  # The exact version first; if the archive moved on to a newer 1.21.x revision, take that.
  (cd "$A/dl" && apt-get "${APT_OPTS[@]}" download -qq "libonnxruntime-dev=$ORT_DEB_VERSION" 2>/dev/null) || {
    cand=$(apt-cache "${APT_OPTS[@]}" policy libonnxruntime-dev | awk '/Candidate:/ {print $2}')
    [[ $cand == 1.21.* ]] || die "libonnxruntime-dev $ORT_DEB_VERSION not in $ORT_SUITE (candidate: ${cand:-none})"
    log "onnxruntime headers: $ORT_DEB_VERSION gone, using $cand"
    ORT_DEB_VERSION=$cand
    (cd "$A/dl" && apt-get "${APT_OPTS[@]}" download -qq "libonnxruntime-dev=$cand")
  }
  dpkg -x "$A"/dl/libonnxruntime-dev_*.deb "$A/x"
  [[ -f $A/x/usr/include/onnxruntime/onnxruntime_c_api.h ]] || die "onnxruntime_c_api.h missing from the .deb"
  rm -rf "${ORT_DIR:?}/include"
  mkdir -p "$ORT_DIR/include"
  cp -a "$A/x/usr/include/onnxruntime/." "$ORT_DIR/include/"
  cp "$A/x/usr/share/doc/libonnxruntime-dev/copyright" "$ORT_DIR/COPYRIGHT.debian"
  echo "$ORT_DEB_VERSION" > "$HDR_STAMP"
  log "onnxruntime headers $ORT_DEB_VERSION: installed into $ORT_DIR/include"
fi

# ---------------------------------------------------------------- 2b. ONNX Runtime library (npm)
SO=libonnxruntime.so.$ORT_VERSION
if [[ -f $ORT_DIR/lib/$SO && -f $ORT_DIR/lib/.stamp && $(<"$ORT_DIR/lib/.stamp") == "onnxruntime-node@$ORT_VERSION" ]]; then
  log "onnxruntime library $ORT_VERSION: already present"
else
  if ! command -v npm >/dev/null; then apt_install nodejs npm; fi
  log "onnxruntime library: npm pack onnxruntime-node@$ORT_VERSION (~80 MB)"
  (cd "$TMP" && npm pack --silent "onnxruntime-node@$ORT_VERSION" >/dev/null)
  src=package/bin/napi-v3/linux/$NPM_ARCH
  tar -xzf "$TMP/onnxruntime-node-$ORT_VERSION.tgz" -C "$TMP" "$src/$SO"
  tar -xzf "$TMP/onnxruntime-node-$ORT_VERSION.tgz" -C "$TMP" "$src/libonnxruntime_providers_shared.so" 2>/dev/null || true
  if [[ $NPM_ARCH == x64 ]]; then
    echo "$ORT_SO_SHA256_X64  $TMP/$src/$SO" | sha256sum -c --quiet - || die "sha256 mismatch for $SO"
  fi
  # Must load on this glibc: every symbol resolved, nothing "not found".
  if ldd "$TMP/$src/$SO" | grep -q 'not found'; then ldd "$TMP/$src/$SO" >&2; die "$SO has unresolved dependencies"; fi
  rm -rf "${ORT_DIR:?}/lib"
  mkdir -p "$ORT_DIR/lib"
  cp "$TMP/$src/$SO" "$ORT_DIR/lib/"
  [[ -f $TMP/$src/libonnxruntime_providers_shared.so ]] && cp "$TMP/$src/libonnxruntime_providers_shared.so" "$ORT_DIR/lib/"
  ln -sfn "$SO" "$ORT_DIR/lib/libonnxruntime.so.1"
  ln -sfn libonnxruntime.so.1 "$ORT_DIR/lib/libonnxruntime.so"
  echo "onnxruntime-node@$ORT_VERSION" > "$ORT_DIR/lib/.stamp"
  log "onnxruntime library $ORT_VERSION: installed into $ORT_DIR/lib"
fi

# ---------------------------------------------------------------- 2c. CMake package config
CFG_DIR=$ORT_DIR/lib/cmake/onnxruntime
if [[ ! -f $CFG_DIR/onnxruntimeConfig.cmake ]]; then
  mkdir -p "$CFG_DIR"
  cat > "$CFG_DIR/onnxruntimeConfig.cmake" <<EOF
# Generated by install-deps.sh: ONNX Runtime $ORT_VERSION (CPU). Relocatable.
get_filename_component(_ort_root "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET onnxruntime::onnxruntime)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "\${_ort_root}/lib/$SO"
    IMPORTED_SONAME "libonnxruntime.so.1"
    INTERFACE_INCLUDE_DIRECTORIES "\${_ort_root}/include")
endif()
set(onnxruntime_ROOT_DIR "\${_ort_root}")
unset(_ort_root)
EOF
  cat > "$CFG_DIR/onnxruntimeConfigVersion.cmake" <<EOF
set(PACKAGE_VERSION "$ORT_VERSION")
if(PACKAGE_FIND_VERSION VERSION_GREATER PACKAGE_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
else()
  string(REGEX MATCH "^[0-9]+" _req_major "\${PACKAGE_FIND_VERSION}")
  if(_req_major STREQUAL "1")
    set(PACKAGE_VERSION_COMPATIBLE TRUE)
  else()
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
  endif()
  if(PACKAGE_FIND_VERSION STREQUAL PACKAGE_VERSION)
    set(PACKAGE_VERSION_EXACT TRUE)
  endif()
endif()
EOF
fi
log "done: ONNX Runtime in $ORT_DIR (find_package(onnxruntime CONFIG PATHS $ORT_DIR))"

# ---------------------------------------------------------------- 3. front-end tools (npm)
# Node.js 20 or newer, then the front-end's packages from its committed lock file into
# frontend/node_modules. Skipped when the installed tree already matches the lock file.
FRONTEND_DIR=$(cd "$(dirname "$0")/.." && pwd)/frontend
if [[ -f $FRONTEND_DIR/package-lock.json ]]; then
  if ! command -v node >/dev/null || ! command -v npm >/dev/null; then apt_install nodejs npm; fi
  node_major=$(node -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0)
  ((node_major >= 20)) || die "the front-end needs Node.js 20 or newer (found $(node --version 2>/dev/null || echo none))"
  installed=$FRONTEND_DIR/node_modules/.package-lock.json
  if [[ -f $installed && $installed -nt $FRONTEND_DIR/package-lock.json && $installed -nt $FRONTEND_DIR/package.json ]]; then
    log "front-end npm packages: already installed"
  else
    log "front-end npm packages: npm ci"
    (cd "$FRONTEND_DIR" && npm ci --no-audit --no-fund --loglevel=error)
    touch "$installed"
  fi
fi
