// Boost.Asio's and Boost.Beast's compiled parts (the reactor and scheduler, the TLS engine,
// the WebSocket handshake, inflater and hash, the HTTP parser), built once here instead of in
// every unit that includes those libraries. Units that link vn_asio are compiled with the
// definitions that turn these parts into declarations.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
