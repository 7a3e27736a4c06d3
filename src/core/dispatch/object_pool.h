#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

namespace kv {

class ObjectPoolBase {
  public:
    virtual ~ObjectPoolBase() = default;
    virtual void clear() = 0;
};

// A pool of pre-allocated objects handed out as shared handles whose release puts the object back
// instead of freeing it. Objects come back exactly as their last user left them.
//
// Steady-state frame processing must not allocate, yet every shared handle needs a control block.
// So each pooled object carries room for its handle's control block, and the control block's
// allocator is what returns the object to the pool: its deallocation is the very last step of a
// handle's life, so the object (and that room) is never reused while the old handle is still
// being torn down on another thread.
template <class T>
class ObjectPool : public ObjectPoolBase {
    struct Node {
        T object{};
        // Control block of the handle on loan (a counted deleter with its allocator).
        alignas(std::max_align_t) unsigned char controlBlock[128];
    };

  public:
    struct State {
        std::mutex mutex;
        std::vector<std::unique_ptr<Node>> freeList;
        // Objects that return here (in the list or on loan). The list keeps room for all of
        // them, so putting one back never allocates.
        std::size_t members = 0;

        // Puts an object back into the free list.
        void release(std::unique_ptr<Node> node) noexcept {
            std::lock_guard<std::mutex> lock(mutex);
            freeList.push_back(std::move(node));
        }
    };

    ObjectPool(int count, bool grow) : state_(std::make_shared<State>()), grow_(grow) {
        if (count <= 0) return;
        state_->members = static_cast<std::size_t>(count);
        state_->freeList.reserve(state_->members);
        for (int i = 0; i < count; ++i) state_->freeList.push_back(std::make_unique<Node>());
    }
    ObjectPool(const ObjectPool&) = delete;
    ObjectPool& operator=(const ObjectPool&) = delete;
    ~ObjectPool() override = default;

    // The object put back last, else a new one (which joins the pool on release when the pool
    // grows, and is simply freed otherwise). Never fails for lack of pooled objects.
    std::shared_ptr<T> acquire() {
        std::unique_ptr<Node> node;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            if (!state_->freeList.empty()) {
                node = std::move(state_->freeList.back());
                state_->freeList.pop_back();
            } else if (grow_) {
                state_->freeList.reserve(state_->members + 1);
                node = std::make_unique<Node>();
                ++state_->members;
            } else {
                return std::make_shared<T>();
            }
        }
        Node* raw = node.release();
        return std::shared_ptr<T>(&raw->object, NoDelete{}, Returner<char>(state_, raw));
    }

    // Destroys the objects now in the pool; objects on loan return to the emptied pool later.
    void clear() override {
        std::vector<std::unique_ptr<Node>> removed;
        {
            std::lock_guard<std::mutex> lock(state_->mutex);
            removed.swap(state_->freeList);
            state_->members -= removed.size();
            state_->freeList.reserve(state_->members);
        }
    }

    // Number of objects now in the pool.
    std::size_t freeCount() const {
        std::lock_guard<std::mutex> lock(state_->mutex);
        return state_->freeList.size();
    }

  private:
    struct NoDelete {
        void operator()(T*) const noexcept {}
    };

    // Allocator of a handle's control block: placed in the node's reserved room (falling back
    // to the heap should a standard library need more), and returning the node to the pool when
    // the control block goes. It holds the state, so handles outlive the pool safely.
    template <class U>
    struct Returner {
        using value_type = U;

        Returner(std::shared_ptr<State> s, Node* n) noexcept : state(std::move(s)), node(n) {}
        template <class V>
        Returner(const Returner<V>& other) noexcept : state(other.state), node(other.node) {}

        U* allocate(std::size_t n) {
            if (sizeof(U) * n <= sizeof(node->controlBlock) && alignof(U) <= alignof(std::max_align_t))
                return reinterpret_cast<U*>(node->controlBlock);
            return static_cast<U*>(::operator new(sizeof(U) * n));
        }

        void deallocate(U* p, std::size_t) noexcept {
            if (reinterpret_cast<unsigned char*>(p) != node->controlBlock) ::operator delete(p);
            state->release(std::unique_ptr<Node>(node));
        }

        template <class V>
        bool operator==(const Returner<V>& other) const noexcept {
            return node == other.node;
        }
        template <class V>
        bool operator!=(const Returner<V>& other) const noexcept {
            return node != other.node;
        }

        std::shared_ptr<State> state;
        Node* node;
    };

    std::shared_ptr<State> state_;
    bool grow_;
};

}  // namespace kv
