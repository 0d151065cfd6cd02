// The compiled parts of Boost.Asio (with its TLS layer) and Boost.Beast, built once for the whole
// project. Every target that includes their headers links parlen_boost_network, which defines
// BOOST_ASIO_SEPARATE_COMPILATION and BOOST_BEAST_SEPARATE_COMPILATION for it; otherwise each
// translation unit would compile these definitions again as inline header code.

#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
