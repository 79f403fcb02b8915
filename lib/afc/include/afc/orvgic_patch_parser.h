// The document schema of update packages and version files.
//
// A package or version file inflates to one BER PatchFile:
//   PatchFile  ::= SEQUENCE { product [1] INTEGER, old_version [2] INTEGER,
//                             new_version [3] INTEGER, so_id [4] INTEGER,
//                             post_action [5] INTEGER, token_list [6] PatchList }
//   PatchList  ::= SEQUENCE OF PatchToken
//   PatchToken ::= SEQUENCE { operation [1] OBJECT IDENTIFIER, path [2] BIT STRING,
//                             kind [3] INTEGER OPTIONAL, mode [4] INTEGER OPTIONAL,
//                             data [5] BIT STRING OPTIONAL, digest [6] BIT STRING OPTIONAL }
// Every tag is EXPLICIT and context-specific. Absent OPTIONAL members keep
// their defaults: INTEGERs read 0, BIT STRINGs hold no octets.
//
// Decoding a PatchFile: file.encoder().decode(bytes). Errors are
// afc::exception (afc/exception.h); a missing mandatory member is
// ERR_MISSING_MEMBER.
// Paths inside tokens are untrusted bytes: callers confine them to the tree.
#ifndef AFC_ORVGIC_PATCH_PARSER_H
#define AFC_ORVGIC_PATCH_PARSER_H

#include <afc/ber.h>

namespace orvgic_patch_parser {

// The patch operation a token's identifier stands for.
enum patch_operation : int {
    PATCH_OP_KEEP_VERIFIED = 1,
    PATCH_OP_PATCH = 2,
    PATCH_OP_NEW_FILE = 3,
    PATCH_OP_REMOVE_FILE = 4,
    PATCH_OP_NEW_DIRECTORY = 5,
    PATCH_OP_REMOVE_DIRECTORY = 6,
    PATCH_OP_RESERVED_7 = 7,
    PATCH_OP_RESERVED_8 = 8,
    PATCH_OP_KEEP = 9,
    PATCH_OP_UNKNOWN = 255
};

// A token's `kind`.
enum token_kind : int {
    KIND_FILE = 10,
    KIND_DIRECTORY = 20
};

// The identifier 1.3.6.1.4.1.48213.5.2.<op> of operation 1 to 9, built once
// and kept for the life of the process. Any other op raises afc::exception
// ERR_INDEX.
const afc::asn1_object_identifier& patch_operation_oid(int op);

// Compares value with the identifiers of operations 1 to 9 in that order
// (same type, same content octets) and returns the first that is equal, or
// PATCH_OP_UNKNOWN.
patch_operation operation_of(const afc::iinterface& value);

class PatchToken : public afc::asn1_sequence {
public:
    PatchToken();
    PatchToken(const PatchToken& other);
    PatchToken& operator=(const PatchToken& other);

    afc::asn1_object_identifier operation; // [1]
    afc::asn1_bit_string path;             // [2] relative path, "/"-separated
    afc::asn1_integer kind;                // [3] OPTIONAL, token_kind
    afc::asn1_integer mode;                // [4] OPTIONAL, permission bits
    afc::asn1_bit_string data;             // [5] OPTIONAL, content or binary patch
    afc::asn1_bit_string digest;           // [6] OPTIONAL, digest by HashId 13
};

class PatchList : public afc::asn1_sequence_of<PatchToken> {
public:
    PatchList() = default;
    PatchList(const PatchList&) = default;
    PatchList& operator=(const PatchList& other)
    {
        assign(other);
        return *this;
    }
};

class PatchFile : public afc::asn1_sequence {
public:
    PatchFile();
    PatchFile(const PatchFile& other);
    PatchFile& operator=(const PatchFile& other);

    afc::asn1_integer product;     // [1]
    afc::asn1_integer old_version; // [2]
    afc::asn1_integer new_version; // [3] in a version file: the installed version
    afc::asn1_integer so_id;       // [4]
    afc::asn1_integer post_action; // [5]
    PatchList token_list;          // [6]
};

// A version file is a PatchFile whose tokens are kept entries only.
using version_file = PatchFile;

} // namespace orvgic_patch_parser

#endif
