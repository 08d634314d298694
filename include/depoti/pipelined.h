// The pipelined form of the proxies' methods: one thread starts several calls and collects
// their results later, so that it needs no thread per call in flight.
//
//     CallBatch batch;
//     Pending<&IDepot::getFileName> name = batch.Start<&IDepot::getFileName>(depot, type, "x", 5);
//     Pending<&IDepot::createFile> file = batch.Start<&IDepot::createFile>(depot, type);
//     batch.Send();  // every queued request in one write
//     std::string text = name.Get();
//     int value = 0;
//     std::shared_ptr<IFile> made = file.Get(value);  // the out-parameters are Get's
//
// Each call gives what the interface's method gives when called on the same proxy: its return
// value, its out-parameters, its records (a lost connection, a deadline, a request too large),
// and the objects its reply names, counted once. A call takes the thread's deadline
// (ScopedCallTimeout) or the connection's when it is started.
#pragma once

#include <cstddef>
#include <memory>
#include <tuple>
#include <type_traits>
#include <typeinfo>

#include <depoti/export.h>
#include <depoti/interfaces.h>

namespace vexo::iface::depoti {

class CallBatch;

namespace pipelined {

// Names one interface method, as a type.
template <auto Member>
struct MethodTag {};

// A parameter that a method sets for its caller.
template <class T>
constexpr bool kIsOut =
    std::is_lvalue_reference_v<T> && !std::is_const_v<std::remove_reference_t<T>>;

// The parameters of a method: its in-parameters, then its out-parameters.
template <class Ins, class Rest>
struct Split;
template <class... In>
struct Split<std::tuple<In...>, std::tuple<>> {
    using Ins = std::tuple<In...>;
    using Outs = std::tuple<>;
};
template <class... In, class P, class... Rest>
struct Split<std::tuple<In...>, std::tuple<P, Rest...>>
    : std::conditional_t<kIsOut<P>, Split<std::tuple<In...>, std::tuple<>>,
                         Split<std::tuple<In..., P>, std::tuple<Rest...>>> {
    using Outs =
        std::conditional_t<kIsOut<P>, std::tuple<P, Rest...>,
                           typename Split<std::tuple<In..., P>, std::tuple<Rest...>>::Outs>;
};

template <class Member>
struct Shape;
template <class R, class I, class... P>
struct Shape<R (I::*)(P...)> : Split<std::tuple<>, std::tuple<P...>> {
    using Returned = R;
    using Interface = I;
};

template <auto Member>
using ShapeOf = Shape<std::remove_cv_t<decltype(Member)>>;

// One started call, whatever its method.
class DEPOTI_API Started {
public:
    Started();
    ~Started();
    Started(Started&&) noexcept;
    Started& operator=(Started&&) noexcept;
    Started(const Started&) = delete;
    Started& operator=(const Started&) = delete;

    // Waits for the reply and decodes it into `returned` (of the method's return type, null for
    // none) and `outs` (the out-parameters' addresses, in order).
    void Finish(void* returned, void* const* outs);
    bool Valid() const { return state_ != nullptr; }

    struct State;

private:
    friend class ::vexo::iface::depoti::CallBatch;
    // Takes over one count of `state`.
    explicit Started(State* state) : state_(state) {}

    // The call, private to the library; counted, as its batch's queue holds it too until it
    // is sent. A plain pointer, so that the exported layout holds no standard-library type.
    State* state_ = nullptr;
};

}  // namespace pipelined

// The result of one call started on a CallBatch.
template <auto Member>
class Pending {
    using Shape = pipelined::ShapeOf<Member>;

public:
    using Returned = typename Shape::Returned;

    Pending() = default;

    // Waits for the reply (sending the call first if its batch has not yet) and returns what
    // the synchronous method returns; its out-parameters, the method's own, are set as that
    // method sets them. Once: a second Get throws std::logic_error. Dropping a Pending without
    // Get lets go of its result (what the reply names is given back to the peer).
    template <class... Out>
    Returned Get(Out&... outs) {
        static_assert(std::is_same_v<std::tuple<Out&...>, typename Shape::Outs>,
                      "Get takes the method's out-parameters, in order");
        void* const addresses[] = {static_cast<void*>(&outs)..., nullptr};
        if constexpr (std::is_void_v<Returned>) {
            started_.Finish(nullptr, addresses);
        } else {
            Returned value{};
            started_.Finish(&value, addresses);
            return value;
        }
    }

    // Whether it holds a call not yet collected.
    bool Valid() const { return started_.Valid(); }

private:
    friend class CallBatch;
    explicit Pending(pipelined::Started started) : started_(std::move(started)) {}

    pipelined::Started started_;
};

// Calls queued by one thread and sent together. Start queues a call on a proxy; Send (or the
// first Get of a queued call, or the batch's end) sends every queued request in as few writes
// as the connection allows; each Pending's Get then collects its result, the calling thread
// reading the replies off the connection itself. A batch takes calls on any proxies; those on
// one connection go out together (a call on another connection sends what is queued first). A
// batch is one thread's at a time; its Pendings may be collected on any thread.
class DEPOTI_API CallBatch {
public:
    CallBatch();
    // Sends what is still queued; its Pendings stay valid.
    ~CallBatch();
    CallBatch(const CallBatch&) = delete;
    CallBatch& operator=(const CallBatch&) = delete;

    // Queues a call of `Member` on `target`, a proxy of an object of the peer, with the
    // method's in-parameters (its out-parameters are Get's). Throws std::invalid_argument for
    // an empty target or an object of this process (call its method directly).
    template <auto Member, class Target, class... Arguments>
    Pending<Member> Start(const std::shared_ptr<Target>& target, const Arguments&... arguments) {
        using Shape = pipelined::ShapeOf<Member>;
        using Interface = typename Shape::Interface;
        static_assert(std::is_base_of_v<Interface, Target>,
                      "the target implements the method's interface");
        return Starter<typename Shape::Ins>::template Start<Member>(
            *this, std::static_pointer_cast<Interface>(target), arguments...);
    }

    // Sends every queued call.
    void Send();

    struct Queue;

private:
    template <class Ins>
    struct Starter;
    template <class... In>
    struct Starter<std::tuple<In...>> {
        // The arguments as the method takes them, converted where they differ.
        template <auto Member, class Interface>
        static Pending<Member> Start(CallBatch& batch, const std::shared_ptr<Interface>& target,
                                     const std::decay_t<In>&... ins) {
            const void* const addresses[] = {static_cast<const void*>(&ins)..., nullptr};
            Interface* object = target.get();
            return Pending<Member>(
                batch.StartCall(typeid(pipelined::MethodTag<Member>), target, object, addresses));
        }
    };

    // `object` is `target` as the method's interface.
    pipelined::Started StartCall(const std::type_info& method, std::shared_ptr<void> target,
                                 void* object, const void* const* ins);

    // The calls not yet sent, private to the library; counted, as its calls may outlive the
    // batch. A plain pointer, as in Started.
    Queue* const queue_;
};

}  // namespace vexo::iface::depoti
