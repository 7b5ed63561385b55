// Asio and Beast are built once here (separate compilation) to keep build times down.
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
