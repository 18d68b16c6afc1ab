# Sourced by the build scripts: installs the Debian 12 packages a step needs when they are missing.
qv_ensure_packages() {
  local missing=()
  local p
  local native
  native=$(dpkg --print-architecture)
  for p in "$@"; do
    if [[ "$p" == *:* ]]; then
      dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    else
      # A bare name is the machine's own package (or one for every architecture): the arm64
      # package of that name, installed for the cross build, does not serve the native build.
      dpkg-query -W -f='${Status} ${Architecture}\n' "$p" 2>/dev/null |
        grep -q -E "^install ok installed ($native|all)\$" || missing+=("$p")
    fi
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  for p in "${missing[@]}"; do
    if [[ "$p" == *:arm64 ]] && ! dpkg --print-foreign-architectures | grep -qx arm64; then
      $sudo dpkg --add-architecture arm64
    fi
  done
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
}

QV_BASE_PACKAGES=(g++ cmake ninja-build pkg-config libusb-1.0-0-dev)
QV_TEST_PACKAGES=(libgtest-dev libgmock-dev libbenchmark-dev clang libclang-rt-14-dev umockdev libumockdev-dev procps util-linux lld)
QV_CROSS_PACKAGES=(g++-aarch64-linux-gnu qemu-user libc6:arm64 libstdc++6:arm64 libusb-1.0-0-dev:arm64 libgtest-dev:arm64 libgmock-dev:arm64
  libumockdev0:arm64 libglib2.0-dev:arm64)
# cpack -G DEB: the package's versioned dependencies come from dpkg-shlibdeps, on the files `file` calls libraries.
QV_PACKAGE_PACKAGES=(dpkg-dev file)
