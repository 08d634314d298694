// Encoding and decoding one request or reply item by its marshaller, whichever of the two
// marshaller shapes it has: primitives take the connection last, compound values and interface
// references the connection and then the holder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <tuple>
#include <type_traits>
#include <utility>

#include <relay/bytestream.h>
#include <relay/connection_handler.h>

#include <depoti/brokers.h>

namespace vexo::iface::depoti::items {

using Stream = std::shared_ptr<relay::ByteStream>;
using Handler = std::shared_ptr<relay::ConnectionHandler>;
using Brokers = std::shared_ptr<InterfaceBrokers>;

namespace detail {

template <class M, class T>
auto Encode(const Stream& stream, const T& value, const Handler& handler, const Brokers& brokers,
            int) -> decltype(M::Encode(stream, value, handler, brokers), void()) {
    M::Encode(stream, value, handler, brokers);
}

template <class M, class T>
void Encode(const Stream& stream, const T& value, const Handler& handler, const Brokers&, long) {
    M::Encode(stream, value, handler);
}

template <class M>
auto Decode(const Stream& stream, const Handler& handler, const Brokers& brokers, int)
    -> decltype(M::Decode(stream, handler, brokers)) {
    return M::Decode(stream, handler, brokers);
}

template <class M>
auto Decode(const Stream& stream, const Handler& handler, const Brokers&, long)
    -> decltype(M::Decode(stream, handler)) {
    return M::Decode(stream, handler);
}

}  // namespace detail

// The int/long pair prefers the overload with the holder where the marshaller has one.
template <class M, class T>
void Encode(const Stream& stream, const T& value, const Handler& handler, const Brokers& brokers) {
    detail::Encode<M>(stream, value, handler, brokers, 0);
}

template <class M>
auto Decode(const Stream& stream, const Handler& handler, const Brokers& brokers) {
    return detail::Decode<M>(stream, handler, brokers, 0);
}

// `first` and the bytes of the first items of `values`, each by its marshaller in `Marshallers`
// (a std::tuple of them). Summed in 64 bits: each SizeOf saturates at INT_MAX, so no sum
// overflows, and the caller compares the total with what a message may hold.
template <class Marshallers, class Values, std::size_t... I>
std::int64_t SizeOf(std::int64_t first, const Values& values, std::index_sequence<I...>) {
    return (first + ... +
            std::int64_t{std::tuple_element_t<I, Marshallers>::SizeOf(std::get<I>(values))});
}

}  // namespace vexo::iface::depoti::items
