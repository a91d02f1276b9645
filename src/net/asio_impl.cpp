// The one translation unit that compiles Asio and Beast (separate
// compilation: every other unit that includes them only declares).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
