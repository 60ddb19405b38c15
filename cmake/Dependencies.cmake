# Every library comes from Debian's packages (scripts/debian-packages.txt).
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(CLI11 REQUIRED)
find_package(GTest REQUIRED)
# The program links OpenCV's core and image processing only; its codec
# library (and the ~75 libraries behind it) is linked by the tests alone,
# which use it as an independent second codec.
find_package(OpenCV REQUIRED COMPONENTS core imgproc imgcodecs)
set(FENDREL_OPENCV_LIBS opencv_core opencv_imgproc)

pkg_check_modules(DEPS REQUIRED IMPORTED_TARGET
  sqlite3
  tomlplusplus
  cpp-httplib
  libpcre2-8
  icu-uc
  icu-i18n
  pugixml
  libxml-2.0
  libcurl
  libsodium
  openssl
  libzip
  libarchive
  spdlog
  fmt
  lcms2
  libheif
  cairo
  pangocairo
  libjpeg
  libpng
  libtiff-4
  libqrencode
  libcmark-gfm
  zlib
)

# The reading module (src/pdfbild) alone links these; the program opens it
# at its first PDF or EXIF read.
pkg_check_modules(PDFBILD REQUIRED IMPORTED_TARGET
  poppler-cpp
  libqpdf
  exiv2
)

# GMime reads mail messages. Its flags (with GLib's) go to the two sources
# that parse MIME, so the rest of the program compiles as before.
pkg_check_modules(GMIME REQUIRED gmime-3.0)
# libsecret's headers for the Secret Service store (opened at first use).
pkg_check_modules(LIBSECRET REQUIRED libsecret-1)
