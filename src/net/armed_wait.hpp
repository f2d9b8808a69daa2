// Waiting for a socket to become readable (or writable) right after a read
// (or write) found it empty (or full), without re-arming it in the reactor.
//
// Asio registers every socket with epoll once, edge-triggered, and its
// async_wait() still re-arms the descriptor (an epoll_ctl call) for every
// wait, because it cannot know whether the edge it waits for has already
// been seen. A caller that has just had EAGAIN from the socket knows: the
// next byte that arrives raises a new edge. Such a wait is queued on the
// descriptor as it is, at no system call, and completes at that edge. The
// proof must be fresh: the failed read and the wait must come in one run of
// a handler, with no turn of the event loop in between (which might have
// taken the edge away), or the wait could miss bytes that are already there.
//
// `armed` false (no such proof) is asio's own async_wait. Where Asio's
// reactor is not epoll (Windows), always asio's own.
#pragma once

#include <asio/async_result.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/socket_base.hpp>
#include <system_error>

#include "net/socket_state.hpp"

#if defined(ASIO_HAS_EPOLL)
#include <asio/associated_cancellation_slot.hpp>
#include <asio/detail/bind_handler.hpp>
#include <asio/detail/fenced_block.hpp>
#include <asio/detail/handler_alloc_helpers.hpp>
#include <asio/detail/handler_work.hpp>
#include <asio/detail/memory.hpp>
#include <asio/detail/reactor.hpp>
#include <asio/detail/reactor_op.hpp>
#include <asio/detail/socket_ops.hpp>
#endif

namespace quorvane::net {

#if defined(ASIO_HAS_EPOLL)
namespace armed_detail {

using Socket = asio::ip::tcp::socket;

using SocketImpl = net::SocketImplAccess;

// Asio's wait operation, except that the call made while it is being
// queued (the reactor's speculative try) reports "not yet": the caller has
// just seen the socket empty. Calls from the reactor's events complete it.
template <class Handler, class IoExecutor>
class ArmedWaitOp : public asio::detail::reactor_op {
 public:
  ASIO_DEFINE_HANDLER_PTR(ArmedWaitOp);

  ArmedWaitOp(Handler& handler, const IoExecutor& ex)
      : reactor_op(asio::error_code(), &ArmedWaitOp::doPerform, &ArmedWaitOp::doComplete),
        handler_(static_cast<Handler&&>(handler)),
        work_(handler_, ex) {}

  bool queued = false;

 private:
  static status doPerform(reactor_op* base) {
    return static_cast<ArmedWaitOp*>(base)->queued ? done : not_done;
  }

  static void doComplete(void* owner, asio::detail::operation* base, const asio::error_code&,
                         std::size_t) {
    auto* o = static_cast<ArmedWaitOp*>(base);
    ptr p = {asio::detail::addressof(o->handler_), o, o};
    asio::detail::handler_work<Handler, IoExecutor> w(
        static_cast<asio::detail::handler_work<Handler, IoExecutor>&&>(o->work_));
    asio::detail::binder1<Handler, asio::error_code> handler(o->handler_, o->ec_);
    p.h = asio::detail::addressof(handler.handler_);
    p.reset();
    if (owner) {
      asio::detail::fenced_block b(asio::detail::fenced_block::half);
      w.complete(handler, handler.handler_);
    }
  }

  Handler handler_;
  asio::detail::handler_work<Handler, IoExecutor> work_;
};

// Cancels the one operation it was made for (per-operation cancellation).
class Cancel {
 public:
  Cancel(asio::detail::reactor* r, asio::detail::reactor::per_descriptor_data* d, int fd, int op)
      : reactor_(r), data_(d), fd_(fd), op_(op) {}
  void operator()(asio::cancellation_type_t type) {
    if (!!(type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                   asio::cancellation_type::total))) {
      reactor_->cancel_ops_by_key(fd_, *data_, op_, this);
    }
  }

 private:
  asio::detail::reactor* reactor_;
  asio::detail::reactor::per_descriptor_data* data_;
  int fd_;
  int op_;
};

struct Initiate {
  template <class Handler>
  void operator()(Handler&& handler, Socket* sock, asio::socket_base::wait_type w) const {
    using H = std::decay_t<Handler>;
    using Op = ArmedWaitOp<H, Socket::executor_type>;
    auto& impl = SocketImpl::of(*sock);
    auto& reactor = asio::use_service<asio::detail::reactor>(
        asio::query(sock->get_executor(), asio::execution::context));
    H h(static_cast<Handler&&>(handler));
    const bool cont = asio_handler_cont_helpers::is_continuation(h);
    auto slot = asio::get_associated_cancellation_slot(h);
    typename Op::ptr p = {asio::detail::addressof(h), Op::ptr::allocate(h), nullptr};
    p.p = new (p.v) Op(h, sock->get_executor());
    const int opType = w == asio::socket_base::wait_write ? asio::detail::reactor::write_op
                                                          : asio::detail::reactor::read_op;
    if (slot.is_connected()) {
      p.p->cancellation_key_ =
          &slot.template emplace<Cancel>(&reactor, &impl.reactor_data_, impl.socket_, opType);
    }
    Op* op = p.p;
    if ((impl.state_ & asio::detail::socket_ops::non_blocking) ||
        asio::detail::socket_ops::set_internal_non_blocking(impl.socket_, impl.state_, true,
                                                            op->ec_)) {
      reactor.start_op(opType, impl.socket_, impl.reactor_data_, op, cont, true);
      // From here on a call of doPerform comes from an event of the reactor.
      op->queued = true;
    } else {
      reactor.post_immediate_completion(op, cont);
    }
    p.v = p.p = nullptr;
  }
};

}  // namespace armed_detail
#endif

// Completes when the socket is ready for w; see above for `armed`.
template <class Token>
auto asyncWaitArmed(asio::ip::tcp::socket& sock, asio::socket_base::wait_type w, bool armed,
                    Token&& token) {
#if defined(ASIO_HAS_EPOLL)
  if (armed) {
    return asio::async_initiate<Token, void(std::error_code)>(armed_detail::Initiate{}, token,
                                                              &sock, w);
  }
#else
  (void)armed;
#endif
  return sock.async_wait(w, static_cast<Token&&>(token));
}

}  // namespace quorvane::net
