/*
 * Emits the adapter code that the header's extern template declaration relies on.
 */
#include "ws/ws_conn_wrapper.hpp"

namespace quorvane::ws {

template class basicWsConnWrapper<Connection>;

}  // namespace quorvane::ws
