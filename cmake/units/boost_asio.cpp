// Asio's separately compiled functions, once for the whole project (every unit is built with
// BOOST_ASIO_SEPARATE_COMPILATION).
#include <boost/asio/impl/src.hpp>
