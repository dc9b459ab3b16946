/*
 * Turns a YAML file into JSON in two stages: libyaml loads a whole document into a node tree, then
 * valueOf walks it from the root and scalarValue picks the type of each leaf. Failures leave as
 * exceptions, and the owners in readYamlFile release what was acquired.
 */
#include "YamlFile.h"

#include <yaml.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>

namespace testsupport {
namespace {

nlohmann::json scalarValue(yaml_node_t const& node) {
    const std::string text(reinterpret_cast<char const*>(node.data.scalar.value), node.data.scalar.length);
    // Quoted and block scalars stay strings whatever they spell: a quoted 12 is text, a plain 12 a
    // number.
    if (node.data.scalar.style != YAML_PLAIN_SCALAR_STYLE) return text;
    static const std::regex integer("[-+]?[0-9]+"), real("[-+]?(\\.[0-9]+|[0-9]+(\\.[0-9]*)?)([eE][-+]?[0-9]+)?");
    // Integers go first because the real pattern matches them too: 12 stays an integer, while 12.
    // and 1e3 become doubles. stoll throws std::out_of_range beyond 64 bits.
    if (std::regex_match(text, integer)) return std::stoll(text);
    if (std::regex_match(text, real)) return std::strtod(text.c_str(), nullptr);
    if (text == "true" || text == "True" || text == "TRUE") return true;
    if (text == "false" || text == "False" || text == "FALSE") return false;
    if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return nullptr;
    return text;
}

nlohmann::json valueOf(yaml_document_t& document, yaml_node_t* node, int depth) {
    // An alias leads to its anchor's own node, so a node can contain itself; the depth limit ends
    // that recursion.
    if (!node || depth > 64) throw std::runtime_error("a YAML node is missing or nested too deeply");
    switch (node->type) {
        case YAML_SCALAR_NODE: return scalarValue(*node);
        case YAML_SEQUENCE_NODE: {
            nlohmann::json array = nlohmann::json::array();
            for (yaml_node_item_t* item = node->data.sequence.items.start; item < node->data.sequence.items.top;
                 ++item) {
                array.push_back(valueOf(document, yaml_document_get_node(&document, *item), depth + 1));
            }
            return array;
        }
        case YAML_MAPPING_NODE: {
            nlohmann::json object = nlohmann::json::object();
            for (yaml_node_pair_t* pair = node->data.mapping.pairs.start; pair < node->data.mapping.pairs.top; ++pair) {
                const nlohmann::json key = valueOf(document, yaml_document_get_node(&document, pair->key), depth + 1);
                // JSON keys are strings, so any other key takes its JSON spelling: a plain 1
                // becomes "1" and clashes with a quoted one.
                const std::string name = key.is_string() ? key.get<std::string>() : key.dump();
                // libyaml keeps both pairs of a repeated key; unchecked, the later value would
                // silently replace the earlier.
                if (object.contains(name)) throw std::runtime_error("the key '" + name + "' appears twice");
                object[name] = valueOf(document, yaml_document_get_node(&document, pair->value), depth + 1);
            }
            return object;
        }
        case YAML_NO_NODE: break;
    }
    throw std::runtime_error("an empty YAML node");
}

}  // namespace

nlohmann::json readYamlFile(std::filesystem::path const& path) {
    std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) throw std::runtime_error("cannot open " + path.string());
    yaml_parser_t parser;
    if (!yaml_parser_initialize(&parser)) throw std::runtime_error("cannot start the YAML parser");
    std::unique_ptr<yaml_parser_t, void (*)(yaml_parser_t*)> parserOwner(&parser, &yaml_parser_delete);
    yaml_parser_set_input_file(&parser, file.get());
    yaml_document_t document;
    if (!yaml_parser_load(&parser, &document)) {
        // libyaml counts lines from 0.
        throw std::runtime_error(path.string() + " is not YAML: " + (parser.problem ? parser.problem : "?") +
                                 " at line " + std::to_string(parser.problem_mark.line + 1));
    }
    std::unique_ptr<yaml_document_t, void (*)(yaml_document_t*)> documentOwner(&document, &yaml_document_delete);
    yaml_node_t* root = yaml_document_get_root_node(&document);
    // An empty file loads without an error but has no root node.
    if (!root) throw std::runtime_error(path.string() + " holds no YAML document");
    return valueOf(document, root, 0);
}

}  // namespace testsupport
