// The single translation unit that holds the compiled parts of Asio, its TLS
// layer and Beast (see BOOST_*_SEPARATE_COMPILATION in the top CMakeLists).
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
