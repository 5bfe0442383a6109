#include "coroutine.hpp"

#include <optional>

namespace pyglue {

namespace {

[[noreturn]] void raise_stop(py::object value) {
    py::object exc = py::reinterpret_borrow<py::object>(PyExc_StopIteration)(value);
    PyErr_SetObject(PyExc_StopIteration, exc.ptr());
    throw py::error_already_set();
}

py::object stop_value(const py::error_already_set& e) { return e.value().attr("value"); }

// The coroutine protocol over a body; an await delegates to the awaitable's
// iterator, as `yield from` does.
class coroutine {
public:
    explicit coroutine(std::unique_ptr<coroutine_body> body) : body_(std::move(body)) {}

    py::object send(py::object value) {
        if (finished_) raise_runtime_error("cannot reuse already awaited coroutine");
        if (!started_ && !value.is_none())
            raise_type_error("can't send non-None value to a just-started coroutine");
        started_ = true;
        return advance(std::move(value));
    }

    py::object throw_(py::args args) {
        if (args.size() == 0) raise_type_error("throw expected at least 1 argument, got 0");
        if (finished_ || !awaited_) {
            finish();
            set_error(args);
        }
        started_ = true;
        coroutine_step next;
        try {
            return awaited_.attr("throw")(*args);
        } catch (py::error_already_set& e) {
            awaited_ = py::object();
            if (e.matches(PyExc_StopIteration)) return advance(stop_value(e));
            next = recover(e);
        }
        take(next);
        return advance(py::none());
    }

    void close() {
        if (finished_) return;
        py::object awaited = std::move(awaited_);
        finish();
        if (awaited) awaited.attr("close")();
    }

private:
    py::object advance(py::object value) {
        for (;;) {
            std::optional<coroutine_step> next;
            if (awaited_) {
                try {
                    return awaited_.attr("send")(value);
                } catch (py::error_already_set& e) {
                    awaited_ = py::object();
                    if (e.matches(PyExc_StopIteration)) {
                        value = stop_value(e);
                    } else {
                        next = recover(e);
                    }
                }
            }
            if (!next) {
                try {
                    next = body_->resume(value);
                } catch (...) {
                    finish();
                    throw;
                }
            }
            take(*next);
            value = py::none();
        }
    }

    // Ends the coroutine or starts the await of a body's step.
    void take(const coroutine_step& next) {
        if (next.finished) {
            finish();
            raise_stop(next.value);
        }
        awaited_ = next.value.attr("__await__")();
    }

    // The body's step after its awaitable raised `e`; called while `e` is
    // being handled, so a body that does not go on rethrows it.
    coroutine_step recover(const py::error_already_set& e) {
        try {
            return body_->fail(e);
        } catch (...) {
            finish();
            throw;
        }
    }

    void finish() {
        finished_ = true;
        body_.reset();
    }

    [[noreturn]] static void set_error(const py::args& args) {
        py::object typ = args[0];
        if (PyExceptionInstance_Check(typ.ptr())) {
            PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(typ.ptr())), typ.ptr());
        } else if (PyExceptionClass_Check(typ.ptr())) {
            py::object inst = (args.size() > 1 && !args[1].is_none()) ? typ(args[1]) : typ();
            PyErr_SetObject(typ.ptr(), inst.ptr());
        } else {
            raise_type_error("exceptions must derive from BaseException");
        }
        throw py::error_already_set();
    }

    std::unique_ptr<coroutine_body> body_;
    py::object awaited_;  // the iterator of the awaitable being waited for
    bool started_ = false;
    bool finished_ = false;
};

}  // namespace

void register_coroutine_class(py::module_& m) {
    // Local to each module: every module carries its own copy of this type.
    py::class_<coroutine> cls(m, "NativeCoroutine", py::module_local());
    cls.def("send", &coroutine::send, py::arg("value"))
        .def("throw", &coroutine::throw_)
        .def("close", &coroutine::close)
        .def("__await__", [](py::object self) { return self; })
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", [](coroutine& c) { return c.send(py::none()); });
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
}

py::object make_coroutine(std::unique_ptr<coroutine_body> body) {
    return py::cast(coroutine(std::move(body)));
}

py::object future_on_readable(int fd, std::shared_ptr<const void> keep_alive) {
    py::object loop = py::module_::import("asyncio").attr("get_running_loop")();
    py::object fut = loop.attr("create_future")();
    py::object remove_reader = loop.attr("remove_reader");
    py::cpp_function done([remove_reader, fut, fd, keep_alive]() {
        remove_reader(fd);
        if (!truthy(fut.attr("done")())) fut.attr("set_result")(py::none());
    });
    loop.attr("add_reader")(fd, done);
    return fut;
}

loop_submission::loop_submission(py::object coro, py::object loop)
    : loop_(std::move(loop)),
      future_(py::module_::import("concurrent.futures").attr("Future")()),
      task_(std::make_shared<py::object>()) {
    py::object future = future_;
    py::object target = loop_;
    auto task = task_;
    // Runs on the loop's thread. The future is set only after
    // set_running_or_notify_cancel, so a cancel from the waiting thread and a
    // result from the loop never both land on it.
    py::cpp_function start([coro, future, target, task]() {
        if (truthy(future.attr("cancelled")())) {
            coro.attr("close")();
            return;
        }
        py::object t;
        try {
            t = py::module_::import("asyncio").attr("ensure_future")(coro, py::arg("loop") = target);
        } catch (py::error_already_set& e) {
            if (truthy(future.attr("set_running_or_notify_cancel")()))
                future.attr("set_exception")(e.value());
            return;
        }
        *task = t;
        t.attr("add_done_callback")(py::cpp_function([future](py::object done) {
            if (truthy(done.attr("cancelled")())) {
                future.attr("cancel")();
                return;
            }
            if (!truthy(future.attr("set_running_or_notify_cancel")())) return;
            py::object error = done.attr("exception")();
            if (error.is_none()) {
                future.attr("set_result")(done.attr("result")());
            } else {
                future.attr("set_exception")(error);
            }
        }));
    });
    loop_.attr("call_soon_threadsafe")(start);
}

loop_submission::~loop_submission() {
    try {
        if (!truthy(future_.attr("done")())) cancel();
    } catch (...) {
        // A destructor throws nothing; the error in flight, if any, is the one the caller sees.
    }
}

void loop_submission::cancel() {
    future_.attr("cancel")();
    auto task = task_;
    // A loop that is stopped and closed before the cancel below runs drops the
    // task still pending; asyncio would report that on standard error, though
    // the task was given up on purpose.
    if (*task) {
        try {
            task->attr("_log_destroy_pending") = false;
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_AttributeError)) throw;
        }
    }
    py::cpp_function cancel_task([task]() {
        if (*task) task->attr("cancel")();
    });
    try {
        loop_.attr("call_soon_threadsafe")(cancel_task);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError) || !truthy(loop_.attr("is_closed")())) throw;
    }
}

}  // namespace pyglue
