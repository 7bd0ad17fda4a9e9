// Beast's separately compiled functions and Asio's TLS layer, once for the whole project (every
// unit is built with BOOST_BEAST_SEPARATE_COMPILATION and BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
