#pragma once

#include <atomic>
#include <memory>
#include <utility>

namespace Quorix {

// A shared handle to one of the library's shared objects. Copies share the object and the last
// release destroys it, unless a holder gave up ownership with disown(): then the object outlives
// all handles and whoever really owns it (a static, a stack object) destroys it.
template <class T> class CountedHandle {
public:
    CountedHandle() = default;
    explicit CountedHandle(T* object)
        : owning_(std::make_shared<std::atomic<bool>>(true)),
          object_(object, [owning = owning_](T* p) {
              if (owning->load())
                  delete p;
          }) {}

    template <class U>
    CountedHandle(const CountedHandle<U>& other) // NOLINT: converts like a pointer
        : owning_(other.owning_), object_(other.object_) {}

    template <class... Args> static CountedHandle make(Args&&... args) {
        return CountedHandle(new T(std::forward<Args>(args)...));
    }

    T* get() const { return object_.get(); }
    T* operator->() const { return object_.get(); }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    long useCount() const { return object_.use_count(); }

    // Drops this handle's share; the object goes when it was the last owning one.
    void reset() {
        object_.reset();
        owning_.reset();
    }

    // Every handle, this one included, keeps using the object but none will destroy it.
    void disown() {
        if (owning_)
            owning_->store(false);
    }

private:
    template <class U> friend class CountedHandle;

    std::shared_ptr<std::atomic<bool>> owning_;
    std::shared_ptr<T> object_;
};

} // namespace Quorix
