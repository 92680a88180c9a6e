// midi0._midi0: one conversion through the C++ face, with the GIL released
// while it runs, so that several Python threads convert at once. The Python
// half (midi0/__init__.py) checks the arguments, raises midi0.Error and warns.
#include <midi0.hpp>

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace py = pybind11;

namespace {

// The bytes of any bytes-like object, read in place (no copy). The object
// stays exported, so a bytearray cannot be resized, while the view lives.
class BytesView {
public:
    explicit BytesView(py::handle object)
    {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_SIMPLE) != 0)
            throw py::error_already_set();
    }
    ~BytesView() { PyBuffer_Release(&view_); }
    BytesView(const BytesView&) = delete;
    BytesView& operator=(const BytesView&) = delete;

    std::span<const std::uint8_t> bytes() const
    {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }
    std::string_view text() const { return {static_cast<const char*>(view_.buf), static_cast<std::size_t>(view_.len)}; }

private:
    Py_buffer view_{};
};

// The core's messages are UTF-8 (what they quote is escaped where it is not).
py::str textOf(std::string_view text)
{
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (!decoded)
        throw py::error_already_set();
    return py::reinterpret_steal<py::str>(decoded);
}

// The output as a new bytes object, copied in with the GIL released: a large
// output's copy does not hold up the other threads. Nothing else can see the
// object before it is returned.
py::bytes bytesOf(const std::vector<std::uint8_t>& output)
{
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(output.size()));
    if (!bytes)
        throw py::error_already_set();
    char* const into = PyBytes_AS_STRING(bytes);
    {
        py::gil_scoped_release released;
        std::memcpy(into, output.data(), output.size());
    }
    return py::reinterpret_steal<py::bytes>(bytes);
}

// A failure is its message (a str); a success is the tuple
// (output, tracks merged, events kept, events dropped, [warnings]), the
// warnings in the command line's order: the settings file's, the repairs
// made, the words dropped. name: the input file's name as bytes, empty for
// none (a .kar counts its text events among the words, as the command line's
// INPUT.mid does).
py::object convert(py::handle data, bool max, py::handle settings, py::handle keep, unsigned threads, bool repair,
                   const py::bytes& name)
{
    const BytesView input(data);
    std::string settingsText;
    const std::string inputName = name;
    midi0::Options options;
    options.inputName = inputName;
    options.threads = threads;
    options.repair = repair;
    if (!settings.is_none()) {
        settingsText = BytesView(settings).text();
        options.adjustment = midi0::Adjustment::Settings;
        options.settings = settingsText;
    } else if (max) {
        options.adjustment = midi0::Adjustment::Max;
    }
    std::string keepList;
    if (!keep.is_none()) {
        keepList = keep.cast<std::string>();
        // As --keep LIST: an empty list is refused, not taken for the default.
        if (midi0::Status failed = midi0::checkKeepList(keepList))
            return textOf(failed->Message);
        options.keep = keepList;
    }

    midi0::Result<midi0::Converted> converted = [&] {
        py::gil_scoped_release released;
        return midi0::convert(input.bytes(), options);
    }();
    if (!converted.ok())
        return textOf(converted.error().Message);

    const midi0::Report& report = converted.value().report;
    py::list warnings;
    // The words warning is the library's last when it counts any.
    const auto words = report.warnings.end() - (report.wordsDropped > 0 ? 1 : 0);
    for (auto warning = report.warnings.begin(); warning != words; ++warning)
        warnings.append(textOf(*warning));
    for (const std::string& repair : report.repairs)
        warnings.append(textOf(repair));
    for (auto warning = words; warning != report.warnings.end(); ++warning)
        warnings.append(textOf(*warning));
    return py::make_tuple(bytesOf(converted.value().output), report.tracksMerged, report.eventsKept,
                          report.eventsDropped, warnings);
}

} // namespace

PYBIND11_MODULE(_midi0, module)
{
    module.doc() = "The compiled core of midi0; use the midi0 package.";
    module.def("convert", &convert, py::arg("data"), py::arg("max"), py::arg("settings"), py::arg("keep"), py::arg("threads"),
               py::arg("repair"), py::arg("name"));
    module.attr("version") = midi0::version();
}
