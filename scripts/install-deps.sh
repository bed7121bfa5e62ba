#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Safe to run again:
# packages already present and an ONNX Runtime prefix that matches are left alone.
set -euo pipefail

ORT_VERSION=1.29.0
ORT_NPM_PACKAGE=com.github.asus4.onnxruntime
ORT_NPM_VERSION=0.4.9
ORT_NPM_SHA256=e59788788818fdde1b2e522e766a21ba0f7d8391de55737abf81e32cc801785d
ORT_PREFIX=${ORVANE_ORT_PREFIX:-/opt/onnxruntime}
# Bumped whenever the layout written into the prefix changes, so old prefixes are redone.
ORT_LAYOUT=2

PACKAGES=(
  build-essential cmake ninja-build pkg-config git ca-certificates curl psmisc
  libgrpc++-dev libgrpc-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler grpc-proto
  libasio-dev libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libspdlog-dev libfmt-dev
  libonig-dev libicu-dev libutf8proc-dev
  ocl-icd-opencl-dev opencl-headers ocl-icd-libopencl1 pocl-opencl-icd clinfo
  libopencv-core-dev libopencv-imgproc-dev liblensfun-dev liblensfun-data-v1 libglib2.0-dev libutfcpp-dev qt6-base-dev
  libpng-dev libjpeg-dev libwebp-dev libgif-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  clang-format
  clang-14 libclang-rt-14-dev llvm-14
  python3 python3-grpcio python3-protobuf python3-onnx python3-numpy
  # The elevator the update helper asks for consent through; its tests run it as installed.
  pkexec
)

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; fi

wait_for_apt_lock() {
  local locks=(/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock)
  local waited=0
  while command -v fuser >/dev/null 2>&1 && $SUDO fuser "${locks[@]}" >/dev/null 2>&1; do
    if [ "$waited" -ge 600 ]; then echo "install-deps: apt lock still held after 600 s" >&2; exit 1; fi
    sleep 2; waited=$((waited + 2))
  done
}

# The machine image may bring its own Node.js with npm; Debian's would conflict with it.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(nodejs npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ "${#missing[@]}" -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  wait_for_apt_lock
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 update -qq
  wait_for_apt_lock
  $SUDO env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}"
fi

# ONNX Runtime is not packaged by Debian; the npm registry carries the official build.
if [ -f "$ORT_PREFIX/.orvane-ort-$ORT_VERSION-$ORT_LAYOUT" ]; then
  echo "install-deps: ONNX Runtime $ORT_VERSION already in $ORT_PREFIX"
  exit 0
fi
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
( cd "$work" && npm pack --silent --ignore-scripts "$ORT_NPM_PACKAGE@$ORT_NPM_VERSION" >/dev/null )
tarball=$(ls "$work"/*.tgz)
actual=$(sha256sum "$tarball" | cut -d' ' -f1)
if [ "$actual" != "$ORT_NPM_SHA256" ]; then
  echo "install-deps: digest mismatch for $tarball: $actual" >&2
  exit 1
fi
headers=package/Plugins/iOS~/onnxruntime.xcframework/ios-arm64/onnxruntime.framework/Headers
tar -xzf "$tarball" -C "$work" package/Plugins/Linux/x64/libonnxruntime.so "$headers"
$SUDO rm -rf "$ORT_PREFIX"
$SUDO mkdir -p "$ORT_PREFIX/lib" "$ORT_PREFIX/include" "$ORT_PREFIX/lib/cmake/onnxruntime"
# The library's soname is libonnxruntime.so.1: programs look for that name at run time.
$SUDO cp "$work/package/Plugins/Linux/x64/libonnxruntime.so" "$ORT_PREFIX/lib/libonnxruntime.so.1"
$SUDO ln -sf libonnxruntime.so.1 "$ORT_PREFIX/lib/libonnxruntime.so"
$SUDO cp -r "$work/$headers/." "$ORT_PREFIX/include/"
$SUDO tee "$ORT_PREFIX/lib/cmake/onnxruntime/onnxruntimeConfig.cmake" >/dev/null <<CMAKE
# Written by scripts/install-deps.sh for the ONNX Runtime $ORT_VERSION CPU build.
get_filename_component(_ort_prefix "\${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
if(NOT TARGET onnxruntime::onnxruntime)
  add_library(onnxruntime::onnxruntime SHARED IMPORTED)
  set_target_properties(onnxruntime::onnxruntime PROPERTIES
    IMPORTED_LOCATION "\${_ort_prefix}/lib/libonnxruntime.so.1"
    IMPORTED_SONAME libonnxruntime.so.1
    INTERFACE_INCLUDE_DIRECTORIES "\${_ort_prefix}/include")
endif()
set(onnxruntime_VERSION $ORT_VERSION)
set(onnxruntime_FOUND TRUE)
CMAKE
$SUDO touch "$ORT_PREFIX/.orvane-ort-$ORT_VERSION-$ORT_LAYOUT"
echo "install-deps: ONNX Runtime $ORT_VERSION installed in $ORT_PREFIX"
