/*
 * Compiles basicWsConnWrapper for ws::Connection here.
 */
#include "tunnel/ws_conn_wrapper.hpp"

namespace quorvane::tunnel {

// Member definitions must be visible at this point to be instantiated.
template class basicWsConnWrapper<ws::Connection>;

}  // namespace quorvane::tunnel
