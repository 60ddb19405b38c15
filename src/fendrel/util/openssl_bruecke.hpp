#pragma once
// Whether OpenSSL can be had (util/openssl_bruecke.cpp). Through the
// bridge, a call into a library that cannot be opened ends the program; a
// caller with another way to the same result asks first.

namespace fendrel::util {

// True where the program links OpenSSL or the bridge's library opens.
bool openssl_da();

}  // namespace fendrel::util
