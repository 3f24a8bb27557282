#include "base/code_file.hpp"

#include <fmt/format.h>

#include "base/backup_name.hpp"
#include "qv/core/files.hpp"
#include "qv/core/marked_text.hpp"
#include "qv/core/utf.hpp"
#include "qv/proto/code.hpp"

namespace qv::host {

fs::path code_file_path(const std::optional<std::string>& given) {
    if (given) return path_from_utf8(*given);
    return app_data_folder() / "code.txt";
}

Result<void> write_code_file(const fs::path& path, std::string_view code) {
    if (path.has_parent_path()) {
        if (auto made = create_folders(path.parent_path()); !made) {
            return fail(fmt::format("创建目录 {} 失败", path_text(path.parent_path())),
                        os_error_text(made.error().code));
        }
    }
    std::string contents(code);
    contents += "\r\n";
    if (auto written = write_file_replacing(path, contents); !written) {
        return fail(fmt::format("保存连接码到 {} 失败", path_text(path)), os_error_text(written.error().code));
    }
    return {};
}

namespace {

Result<LoadedCode> make_new_code(const fs::path& path) {
    std::string code = proto::new_connection_code();
    if (auto written = write_code_file(path, code); !written) return std::unexpected(written.error());
    return LoadedCode{std::move(code), true};
}

}  // namespace

Result<LoadedCode> load_code_file(const fs::path& path, const HostOutput& output) {
    auto text = read_file(path);
    if (!text) {
        if (is_not_found(text.error())) return make_new_code(path);
        return fail(fmt::format("读取连接码文件失败（{}）", path_text(path)), os_error_text(text.error()));
    }
    // Saved by hand in Notepad, the file may carry a byte-order mark or be
    // UTF-16 ("Unicode"): the code in it is kept all the same.
    std::string problem;
    if (auto decoded = text_by_mark(*text); !decoded) {
        problem = decoded.error().display();
    } else {
        auto code = proto::normalize_code(trim_white_space(*decoded));
        if (code) return LoadedCode{std::move(*code), false};
        problem = code.error().display();
    }
    // Said as it happened: a copy that could not be made is not claimed, and
    // the file is then written over (its content was no code anyway).
    const auto kept = set_aside(path, unix_seconds_now());
    if (!kept) {
        output.eprint(fmt::format("连接码文件内容不合法（{}），没能留底到 {}（{}），现在重新生成一个，直接覆盖它", problem,
                                  path_text(kept.error().path), os_error_text(kept.error().code)));
    } else if (*kept) {
        output.eprint(
            fmt::format("连接码文件内容不合法（{}），已留底到 {}，现在重新生成一个", problem, path_text(**kept)));
    } else {
        output.eprint(fmt::format("连接码文件内容不合法（{}），现在重新生成一个", problem));
    }
    return make_new_code(path);
}

Result<CodeChoice> choose_code(ArgSpan args, const HostOutput& output) {
    CodeChoice choice;
    choice.code_path = code_file_path(arg_value(args, "--code-file"));
    std::string code;
    std::string source;
    if (const auto given = arg_value(args, "--code")) {
        auto normalized = proto::normalize_code(*given);
        if (!normalized) return fail(fmt::format("--code 不合法：{}", normalized.error().display()));
        code = std::move(*normalized);
        source = "命令行临时指定，未写入文件";
    } else if (flag_present(args, "--new-code")) {
        code = proto::new_connection_code();
        if (auto written = write_code_file(choice.code_path, code); !written) return std::unexpected(written.error());
        source = fmt::format("新生成，已保存到 {}", path_text(choice.code_path));
    } else {
        auto loaded = load_code_file(choice.code_path, output);
        if (!loaded) return std::unexpected(loaded.error());
        code = std::move(loaded->code);
        const std::string shown = path_text(choice.code_path);
        source = loaded->created ? fmt::format("首次生成，已保存到 {}", shown) : fmt::format("沿用 {}", shown);
    }
    output.print(fmt::format("连接码：{}（{}；{}）", proto::code_to_string(code), code, source));
    choice.code_state = std::make_shared<CodeState>(std::move(code));
    choice.send_queue = std::make_shared<SendQueue>();
    for (auto& path : find_send_file_args(args)) choice.send_queue->push({std::move(path)});
    return choice;
}

}  // namespace qv::host
