#include "drivers/transient_shared.hpp"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "drivers/interrupt_control.hpp"
#include "drivers/python_callbacks.hpp"
#include "drivers/shared_run.hpp"

namespace py = pybind11;

namespace tarvex::v1 {

namespace {

template <typename Element>
void check_buffer(const py::array& buffer, const char* name, const char* element_name, py::ssize_t dimensions) {
    using api = py::detail::npy_api;
    const int layout = api::NPY_ARRAY_C_CONTIGUOUS_ | api::NPY_ARRAY_ALIGNED_;
    if (!buffer.dtype().equal(py::dtype::of<Element>()) || (buffer.flags() & layout) != layout) {
        throw py::type_error(std::string(name) + " must be an aligned, C-contiguous NumPy array of dtype " +
                             element_name);
    }
    if (buffer.ndim() != dimensions) {
        throw std::domain_error("array has incorrect number of dimensions: " + std::to_string(buffer.ndim()) +
                                "; expected " + std::to_string(dimensions));
    }
    if (!buffer.writeable()) {
        throw std::domain_error("array is not writeable");
    }
}

// The bytes of a checked (C-contiguous) array.
struct ByteRange {
    const char* name;
    const char* first;
    const char* end;
};

using BufferRanges = std::array<ByteRange, 3>;

ByteRange bytes_of(const py::array& buffer, const char* name) {
    const char* first = static_cast<const char*>(buffer.data());
    return {name, first, first + buffer.nbytes()};
}

bool overlap(const ByteRange& a, const ByteRange& b) {
    return a.first < a.end && b.first < b.end && a.first < b.end && b.first < a.end;
}

// A row written into one buffer must not land in another, nor the status words in a row:
// views of one memory are refused.
void refuse_shared_memory(const BufferRanges& ranges) {
    for (auto a = ranges.begin(); a != ranges.end(); ++a) {
        for (auto b = std::next(a); b != ranges.end(); ++b) {
            if (overlap(*a, *b)) {
                throw std::domain_error(std::string(a->name) + " and " + b->name + " share memory");
            }
        }
    }
}

// The memory of the buffers every running call writes, from any thread, held for the
// call: a reader could not tell the rows of two runs apart, nor trust status words that
// both write.
class WrittenMemory {
public:
    // Throws std::domain_error, holding nothing, when a range overlaps one that another
    // call writes.
    explicit WrittenMemory(const BufferRanges& ranges) {
        Table& written = table();
        const std::lock_guard lock(written.mutex);
        for (const ByteRange& range : ranges) {
            for (const Entry& entry : written.entries) {
                if (overlap(range, entry.range)) {
                    throw std::domain_error(std::string(range.name) +
                                            " shares memory with a buffer that another run is writing");
                }
            }
        }
        // Reserved first, so that no failed allocation leaves some of the ranges behind.
        written.entries.reserve(written.entries.size() + ranges.size());
        for (const ByteRange& range : ranges) {
            written.entries.push_back({range, this});
        }
    }
    ~WrittenMemory() {
        Table& written = table();
        const std::lock_guard lock(written.mutex);
        std::erase_if(written.entries, [this](const Entry& entry) { return entry.owner == this; });
    }
    WrittenMemory(const WrittenMemory&) = delete;
    WrittenMemory& operator=(const WrittenMemory&) = delete;

private:
    struct Entry {
        ByteRange range;
        const WrittenMemory* owner;
    };
    struct Table {
        std::mutex mutex;
        std::vector<Entry> entries;
    };
    static Table& table() {
        static Table written;
        return written;
    }
};

BufferRanges byte_ranges(const py::array& time_buffer, const py::array& states_buffer,
                         const py::array& status_buffer) {
    return {bytes_of(time_buffer, "time_buffer"), bytes_of(states_buffer, "states_buffer"),
            bytes_of(status_buffer, "status_buffer")};
}

SharedRunBuffers shared_buffers(const py::array& time_buffer, const py::array& states_buffer,
                                const py::array& status_buffer) {
    check_buffer<double>(time_buffer, "time_buffer", "float64", 1);
    check_buffer<double>(states_buffer, "states_buffer", "float64", 2);
    check_buffer<std::int64_t>(status_buffer, "status_buffer", "int64", 1);
    refuse_shared_memory(byte_ranges(time_buffer, states_buffer, status_buffer));
    // Writeable was checked; the arrays are the caller's, written in place.
    SharedRunBuffers buffers;
    buffers.time = static_cast<double*>(const_cast<void*>(time_buffer.data()));
    buffers.time_rows = time_buffer.shape(0);
    buffers.states = static_cast<double*>(const_cast<void*>(states_buffer.data()));
    buffers.state_rows = states_buffer.shape(0);
    buffers.state_columns = states_buffer.shape(1);
    buffers.status = static_cast<std::int64_t*>(const_cast<void*>(status_buffer.data()));
    buffers.status_words = status_buffer.shape(0);
    return buffers;
}

// Asked while an exception leaves the run: a KeyboardInterrupt (Ctrl-C inside a duty
// callback, or one the callback raised) stops the run as a cancellation does.
bool is_keyboard_interrupt() noexcept {
    try {
        throw;
    } catch (const py::error_already_set& raised) {
        const py::gil_scoped_acquire gil;
        return raised.matches(PyExc_KeyboardInterrupt);
    } catch (...) {
        return false;
    }
}

// Another thread could resize a buffer (ndarray.resize with refcheck=False) and free the
// memory the run writes into. NumPy refuses to resize an array that a weak reference
// points to, so each buffer, and every array whose memory it views, is held by one until
// the run is over. Other owners of the memory (bytes, mmap) refuse while a view exports it.
std::vector<py::weakref> hold_against_resizing(std::initializer_list<const py::array*> buffers) {
    std::vector<py::weakref> holds;
    for (const py::array* buffer : buffers) {
        for (py::object owner = *buffer; py::isinstance<py::array>(owner);
             owner = py::reinterpret_borrow<py::array>(owner).base()) {
            holds.emplace_back(owner);
        }
    }
    return holds;
}

}  // namespace

std::pair<bool, std::string> run_transient_shared_impl(Circuit& circuit, double t_start, double t_stop, double dt,
                                                       const Eigen::VectorXd& x0, const NewtonOptions& newton_options,
                                                       const LinearSolverStackConfig& linear_solver,
                                                       const py::array& time_buffer, const py::array& states_buffer,
                                                       const py::array& status_buffer, const py::object& cancel_check,
                                                       int cancel_check_interval) {
    const SharedRunBuffers buffers = shared_buffers(time_buffer, states_buffer, status_buffer);
    const WrittenMemory written(byte_ranges(time_buffer, states_buffer, status_buffer));
    const std::vector<py::weakref> holds = hold_against_resizing({&time_buffer, &states_buffer, &status_buffer});
    // Dropped, like the other references, with the lock held again.
    RunInterrupt interrupt;
    // The run claims the circuit for the analysis itself, with the lock released; the hold
    // refuses other threads from before the release, and this thread runs none of the
    // caller's code until the run has claimed it.
    const InterruptibleHold hold(circuit, interrupt, false);
    // Copied while the lock keeps other threads from changing the records.
    const NewtonOptions newton = newton_options;
    const LinearSolverStackConfig stack = linear_solver;
    SharedRunControl control;
    if (!cancel_check.is_none()) {
        control.cancel_requested = [&cancel_check, &interrupt] { return ask_python_check(cancel_check, interrupt); };
    }
    control.cancel_check_interval = cancel_check_interval;
    control.interrupted = [&interrupt] { return interrupt.poll(false); };
    control.exception_cancels = is_keyboard_interrupt;

    std::pair<bool, std::string> outcome;
    {
        const py::gil_scoped_release release;
        outcome = run_shared_transient(circuit, t_start, t_stop, dt, x0, newton, stack, buffers, control);
    }
    interrupt.raise_if_interrupted();
    return outcome;
}

}  // namespace tarvex::v1
