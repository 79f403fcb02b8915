// The package schema: member registration and the patch-operation
// identifiers.
#include <afc/orvgic_patch_parser.h>

#include <array>

namespace orvgic_patch_parser {
namespace {

// Applies the member's steps in tag order and registers it.
template <typename T>
void register_member(afc::isequence& sequence, T& member, unsigned int number, bool optional)
{
    if (optional)
        afc::apply_optional(member.encoder());
    afc::apply_context_tag(member.encoder(), afc::explicit_context_tag(number));
    sequence.add_member(member);
}

// A copy registers its own members first, then takes the other's values.
// Both sides have the same members, so the assignment cannot fail; as for
// every SEQUENCE copy, an error would be ignored.
void copy_members(afc::isequence& copy, const afc::isequence& other)
{
    try {
        copy.assign(other);
    } catch (const afc::exception&) {
    }
}

// 1.3.6.1.4.1.48213.5.2.1 to .9, built from the enterprise arc.
const std::array<afc::asn1_object_identifier, 9>& operation_oids()
{
    static const afc::asn1_object_identifier enterprise{1, 3, 6, 1, 4, 1, 48213};
    static const afc::asn1_object_identifier operations(enterprise, 5, 2);
    static const std::array<afc::asn1_object_identifier, 9> oids = {
        afc::asn1_object_identifier(operations, 1), afc::asn1_object_identifier(operations, 2),
        afc::asn1_object_identifier(operations, 3), afc::asn1_object_identifier(operations, 4),
        afc::asn1_object_identifier(operations, 5), afc::asn1_object_identifier(operations, 6),
        afc::asn1_object_identifier(operations, 7), afc::asn1_object_identifier(operations, 8),
        afc::asn1_object_identifier(operations, 9)};
    return oids;
}

} // namespace

const afc::asn1_object_identifier& patch_operation_oid(int op)
{
    if (op < 1 || op > 9)
        throw afc::exception(afc::ERR_INDEX);
    return operation_oids()[static_cast<std::size_t>(op - 1)];
}

patch_operation operation_of(const afc::iinterface& value)
{
    const auto& oids = operation_oids();
    for (std::size_t i = 0; i < oids.size(); ++i)
        if (oids[i].equals(value))
            return static_cast<patch_operation>(i + 1);
    return PATCH_OP_UNKNOWN;
}

PatchToken::PatchToken()
{
    reserve_members(6);
    register_member(*this, operation, 1, false);
    register_member(*this, path, 2, false);
    register_member(*this, kind, 3, true);
    register_member(*this, mode, 4, true);
    register_member(*this, data, 5, true);
    register_member(*this, digest, 6, true);
}

PatchToken::PatchToken(const PatchToken& other) : PatchToken()
{
    copy_members(*this, other);
}

PatchToken& PatchToken::operator=(const PatchToken& other)
{
    assign(other);
    return *this;
}

PatchFile::PatchFile()
{
    reserve_members(6);
    register_member(*this, product, 1, false);
    register_member(*this, old_version, 2, false);
    register_member(*this, new_version, 3, false);
    register_member(*this, so_id, 4, false);
    register_member(*this, post_action, 5, false);
    register_member(*this, token_list, 6, false);
}

PatchFile::PatchFile(const PatchFile& other) : PatchFile()
{
    copy_members(*this, other);
}

PatchFile& PatchFile::operator=(const PatchFile& other)
{
    assign(other);
    return *this;
}

} // namespace orvgic_patch_parser
