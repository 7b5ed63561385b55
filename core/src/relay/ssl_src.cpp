// Asio's TLS layer, built once (separate compilation) for the relay's connections.
#include <boost/asio/ssl/impl/src.hpp>
