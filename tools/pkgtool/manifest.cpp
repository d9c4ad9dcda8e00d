/*
 * Turns a YAML manifest into the words a build command line would hold. The file is loaded whole
 * as a document tree, and the settings are then taken in file order, each appending its option to
 * args. Simple settings go through a table; encrypt, compat, images and flash-offsets have their
 * own branches. The first setting that does not fit stops the work with a reason in why.
 */
#include "tools/pkgtool/manifest.h"

#include <yaml.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "runtime/fd.h"

namespace {

// Settings with a text value, and whether the value is a path.
constexpr struct {
    std::string_view Key;
    const char* Option;
    // True puts the manifest's folder before a relative value.
    bool Path;
} kTextSettings[] = {
    {"output", "-o", true},
    {"inner", "--inner", false},
    {"pub", "--pub", false},
    {"field1", "--field1", false},
    {"field4", "--field4", false},
    {"key", "--key", true},
    {"layout", "--layout", false},
    {"page-size", "--page-size", false},
    {"spare-size", "--spare-size", false},
    {"root", "--root", false},
};
// Roles of the images mapping (or a table index).
constexpr std::string_view kRoles[] = {"uboot", "config", "kernel", "program", "tool", "custom"};
// Shown in messages only; it must be kept in step with kTextSettings and the branches of
// PkgManifestArgs by hand.
constexpr char kKnown[] =
    "output, inner, pub, field1, field4, compat, key, encrypt, layout, page-size, spare-size, "
    "root, images, flash-offsets";

// Gives the same empty text for a missing node, a list or mapping, and an empty value, so callers
// that must tell these apart check the node type themselves.
std::string Scalar(yaml_node_t* node) {
    if (node == nullptr || node->type != YAML_SCALAR_NODE) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(node->data.scalar.value),
                       node->data.scalar.length);
}

// Owns the parser and the loaded tree. The tree is deleted only once Loaded is set, because a
// failed load leaves none to delete; the parser is deleted on every path.
struct Document {
    yaml_parser_t Parser{};
    yaml_document_t Doc{};
    bool Loaded = false;
    ~Document() {
        if (Loaded) {
            yaml_document_delete(&Doc);
        }
        yaml_parser_delete(&Parser);
    }
};

}  // namespace

// Words are appended as settings are read, so after false args may hold those of earlier settings
// and should not be used.
bool PkgManifestArgs(const std::string& path, std::vector<std::string>& args, std::string& why) {
    // Declared before the parser that reads from it, so it is destroyed after it.
    UniqueFile file(std::fopen(path.c_str(), "re"));
    if (!file) {
        why = "cannot open the manifest " + path + ": " + std::strerror(errno);
        return false;
    }
    Document d;
    yaml_parser_initialize(&d.Parser);
    yaml_parser_set_input_file(&d.Parser, file.get());
    if (yaml_parser_load(&d.Parser, &d.Doc) == 0) {
        // libyaml counts lines from 0.
        why = path + " line " + std::to_string(d.Parser.problem_mark.line + 1) + ": " +
              (d.Parser.problem != nullptr ? d.Parser.problem : "not YAML");
        return false;
    }
    d.Loaded = true;
    yaml_node_t* root = yaml_document_get_root_node(&d.Doc);
    // An empty file loads without error but has no root node.
    if (root == nullptr || root->type != YAML_MAPPING_NODE) {
        why = path + " is no mapping of build settings (" + kKnown + ")";
        return false;
    }
    // The slash is kept: \"rel/build.yaml\" gives \"rel/\", while \"build.yaml\" gives an empty
    // folder and leaves paths relative to the working directory.
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const auto in_dir = [&dir](const std::string& p) {
        // An empty value stays empty instead of turning into the folder's name.
        return p.empty() || p[0] == '/' ? p : dir + p;
    };
    for (yaml_node_pair_t* pair = root->data.mapping.pairs.start;
         pair < root->data.mapping.pairs.top; ++pair) {
        const std::string key = Scalar(yaml_document_get_node(&d.Doc, pair->key));
        yaml_node_t* value = yaml_document_get_node(&d.Doc, pair->value);
        const std::string text = Scalar(value);
        bool known = false;
        for (const auto& s : kTextSettings) {
            if (key == s.Key) {
                known = true;
                // Checked by node type, since a list would otherwise pass as an empty value.
                if (value == nullptr || value->type != YAML_SCALAR_NODE) {
                    why = path + ": " + key + " takes one value";
                    return false;
                }
                args.insert(args.end(), {s.Option, s.Path ? in_dir(text) : text});
            }
        }
        if (known) {
            continue;
        }
        if (key == "encrypt") {
            // Other YAML spellings such as yes or True are refused, as is a list, whose text is
            // empty.
            if (text != "true" && text != "false") {
                why = path + ": encrypt takes true or false";
                return false;
            }
            // false adds no word, just like leaving the setting out.
            if (text == "true") {
                args.emplace_back("--encrypt");
            }
        } else if (key == "compat") {
            // One text with '$' between the names, or a list of them.
            std::string list = text;
            // For a list the text above is empty, so the names start clean: A and B become
            // \"A$B\".
            if (value != nullptr && value->type == YAML_SEQUENCE_NODE) {
                for (yaml_node_item_t* item = value->data.sequence.items.start;
                     item < value->data.sequence.items.top; ++item) {
                    list +=
                        (list.empty() ? "" : "$") + Scalar(yaml_document_get_node(&d.Doc, *item));
                }
            }
            args.insert(args.end(), {"--compat", list});
        } else if (key == "images" || key == "flash-offsets") {
            if (value == nullptr || value->type != YAML_MAPPING_NODE) {
                why = path + ": " + key + " takes a mapping (ROLE or INDEX: VALUE)";
                return false;
            }
            for (yaml_node_pair_t* p = value->data.mapping.pairs.start;
                 p < value->data.mapping.pairs.top; ++p) {
                const std::string name = Scalar(yaml_document_get_node(&d.Doc, p->key));
                const std::string v = Scalar(yaml_document_get_node(&d.Doc, p->value));
                bool role = false;
                for (const std::string_view r : kRoles) {
                    role = role || name == r;
                }
                // Names are not checked in this branch; they go on as written in NAME=VALUE form.
                if (key == "flash-offsets") {
                    args.insert(args.end(), {"--flash-offset", name + "=" + v});
                } else if (role) {
                    // In rel/build.yaml, \"kernel: k.bin\" becomes --kernel rel/k.bin.
                    args.insert(args.end(), {"--" + name, in_dir(v)});
                } else if (!name.empty() &&
                           name.find_first_not_of("0123456789") == std::string::npos) {
                    // The folder goes before the path, not the index: \"7: x.bin\" in
                    // rel/build.yaml becomes --image 7=rel/x.bin.
                    args.insert(args.end(), {"--image", name + "=" + in_dir(v)});
                } else {
                    why = path + ": images: unknown role " + name +
                          " (uboot, config, kernel, program, tool, custom, or a table index)";
                    return false;
                }
            }
        } else {
            why = path + ": unknown setting " + key + " (settings: " + kKnown + ")";
            return false;
        }
    }
    return true;
}
