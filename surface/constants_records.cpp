// Constant getters and record accessors: make, read, write and free the libpq records that the
// forwarding entry points take (PGnotify, PQprintOpt, PQconninfoOption, PQArgBlock and its union,
// PGresAttDesc). Every accessor is one of a few templates over a pointer to the record member;
// the member's type picks the marshalling rule (string, scalar, flag, handle, Oid value box).
// A string field of a record made here holds either null or a private heap copy that belongs to
// the field; destructors free the record block only. A setter frees the string it replaces only
// when it is one of the setters' own copies (record_strings.h).
#include <libpq-fe.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include "bridge/export.h"
#include "bridge/handles.h"
#include "bridge/marshal.h"
#include "bridge/raise.h"
#include "bridge/text.h"
#include "surface/record_strings.h"

namespace tidewire {
namespace {

// libpq declares the union inside PQArgBlock without a name of its own.
using PQArgBlockUnion = decltype(PQArgBlock::u);

template <typename Member>
struct MemberTraits;
template <typename Record, typename Field>
struct MemberTraits<Field Record::*> {
    using RecordType = Record;
    using FieldType = Field;
};
template <auto Member>
using RecordOf = typename MemberTraits<decltype(Member)>::RecordType;
template <auto Member>
using FieldOf = typename MemberTraits<decltype(Member)>::FieldType;

// scalar result: a pqbool flag reads back as its byte sign-extended to 16 bits
struct FlagResult {
    static jchar zero() noexcept { return 0; }
    static jchar convert(JNIEnv*, char flag) noexcept {
        return static_cast<jchar>(static_cast<signed char>(flag));
    }
};

// The getter's result rule for a field type: string result for char*, handle result for other
// pointers, scalar result for int, a new value box for Oid, the flag rule for pqbool.
template <typename Field>
struct GetterRule : NaturalResult<Field> {};
template <>
struct GetterRule<Oid> : OidBoxResult {};
template <>
struct GetterRule<char> : FlagResult {};

// Constructor: one zero-filled record (null strings and pointers, zero numbers); 0 if the heap is
// exhausted.
template <typename Record>
jlong newRecord() noexcept {
    return toHandle(static_cast<Record*>(std::calloc(1, sizeof(Record))));
}

// Destructor: frees the block only; the string copies stored in it stay allocated.
template <typename Record>
void deleteRecord(jlong self) noexcept {
    std::free(fromHandle<Record>(self));
}

template <auto Member>
auto getField(JNIEnv* env, jlong self) noexcept {
    using Rule = GetterRule<FieldOf<Member>>;
    const RecordOf<Member>* record = fromHandle<RecordOf<Member>>(self);
    if (record == nullptr) return Rule::zero();
    return Rule::convert(env, record->*Member);
}

// The copies that the string setters made and that are still allocated, so that a setter can tell
// its own copy, which it frees when it replaces it, from a string that libpq owns, which it must
// leave alone. Setters run on any thread, so the set has a lock of its own; it holds one entry
// per copy still allocated.
class OwnCopies {
public:
    // Records `copy` (may be null) and says whether `replaced` was a copy of the setters', which
    // the caller then frees. Returns false without change when no memory is left to record it.
    bool exchange(char* replaced, char* copy, bool* replacedIsOwn) noexcept {
        std::lock_guard<std::mutex> guard(mutex_);
        try {
            if (copy != nullptr) copies_.insert(copy);
        } catch (...) {
            return false;
        }
        *replacedIsOwn = replaced != nullptr && copies_.erase(replaced) > 0;
        return true;
    }
    // Forgets `text`; true when it was a copy of the setters'.
    bool forget(const char* text) noexcept {
        if (text == nullptr) return false;
        std::lock_guard<std::mutex> guard(mutex_);
        return copies_.erase(text) > 0;
    }

private:
    std::mutex mutex_;
    std::unordered_set<const char*> copies_;
};

// Made once and never destroyed: a setter on another thread may still use it while the process
// exits and runs the destructors of static objects.
OwnCopies& ownCopies() noexcept {
    static OwnCopies* const copies = new OwnCopies();
    return *copies;
}

// String setter: the field takes a private copy of the standard UTF-8 text (or null). The string
// it held is freed when it was the setters' own copy, and left to its owner otherwise (a record
// from libpq). The new copy is made before the old string is let go, so a failure leaves the
// field as it was.
template <auto Member>
void setStringField(JNIEnv* env, jlong self, jstring value) noexcept {
    RecordOf<Member>* record = fromHandle<RecordOf<Member>>(self);
    if (record == nullptr) return;
    StringArg text;
    if (!text.convert(env, value)) return;
    char* copy = nullptr;
    if (text.get() != nullptr) {
        const std::size_t size = std::strlen(text.get()) + 1;
        copy = static_cast<char*>(std::malloc(size));
        if (copy == nullptr) {
            raise(env, kOutOfMemoryCode, "out of memory copying a string into a record");
            return;
        }
        std::memcpy(copy, text.get(), size);
    }
    bool replacedIsOwn = false;
    if (!ownCopies().exchange(record->*Member, copy, &replacedIsOwn)) {
        std::free(copy);
        raise(env, kOutOfMemoryCode, "out of memory copying a string into a record");
        return;
    }
    if (replacedIsOwn) std::free(record->*Member);
    record->*Member = copy;
}

// Setter of every other field kind: the value converts by its argument rule first, so a null Oid
// box raises whatever the record handle is; a record handle of 0 is then ignored.
template <auto Member, typename Jni>
void setField(JNIEnv* env, jlong self, Jni value) noexcept {
    using Field = FieldOf<Member>;
    if constexpr (std::is_same_v<Field, char*>) {
        setStringField<Member>(env, self, value);
    } else {
        Arg<Field, Jni> argument;
        if (!argument.convert(env, value)) return;
        RecordOf<Member>* record = fromHandle<RecordOf<Member>>(self);
        if (record != nullptr) record->*Member = argument.get();
    }
}

// The handle of the union inside a PQArgBlock, for the PQArgBlock_u accessors.
jlong unionOf(jlong self) noexcept {
    PQArgBlock* block = fromHandle<PQArgBlock>(self);
    return block == nullptr ? 0 : toHandle(&block->u);
}

}  // namespace

void freeOptionList(PQconninfoOption* options) noexcept {
    if (options == nullptr) {
        PQconninfoFree(options);
        return;
    }
    std::vector<char*> keywords;
    for (PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
        // libpq frees every val; the other strings it never frees, so the setters' copies go here.
        ownCopies().forget(option->val);
        for (char* PQconninfoOption::*field : {&PQconninfoOption::envvar, &PQconninfoOption::compiled,
                                               &PQconninfoOption::label, &PQconninfoOption::dispchar}) {
            if (ownCopies().forget(option->*field)) {
                std::free(option->*field);
                option->*field = nullptr;
            }
        }
        // The keyword ends libpq's walk of the list, so a copy of the setters' is freed after it.
        if (ownCopies().forget(option->keyword)) {
            try {
                keywords.push_back(option->keyword);
            } catch (...) {
                // Without memory to hold it the copy stays allocated rather than being freed early.
            }
        }
    }
    PQconninfoFree(options);
    for (char* keyword : keywords) std::free(keyword);
}

}  // namespace tidewire

using tidewire::deleteRecord;
using tidewire::getField;
using tidewire::newRecord;
using tidewire::OidBox;
using tidewire::PQArgBlockUnion;
using tidewire::setField;

// --- Constants ---
TIDEWIRE_ENTRY(jint, PG_1COPYRES_1ATTRS_1get)(JNIEnv*, jclass) { return PG_COPYRES_ATTRS; }
TIDEWIRE_ENTRY(jint, PG_1COPYRES_1TUPLES_1get)(JNIEnv*, jclass) { return PG_COPYRES_TUPLES; }
TIDEWIRE_ENTRY(jint, PG_1COPYRES_1EVENTS_1get)(JNIEnv*, jclass) { return PG_COPYRES_EVENTS; }
TIDEWIRE_ENTRY(jint, PG_1COPYRES_1NOTICEHOOKS_1get)(JNIEnv*, jclass) { return PG_COPYRES_NOTICEHOOKS; }
TIDEWIRE_ENTRY(jint, PGRES_1POLLING_1FAILED_1get)(JNIEnv*, jclass) { return PGRES_POLLING_FAILED; }
TIDEWIRE_ENTRY(jint, PGRES_1EMPTY_1QUERY_1get)(JNIEnv*, jclass) { return PGRES_EMPTY_QUERY; }
TIDEWIRE_ENTRY(jstring, PQnoPasswordSupplied_1get)(JNIEnv* env, jclass) {
    return tidewire::toJavaString(env, PQnoPasswordSupplied);
}

// --- PGnotify ---
TIDEWIRE_ENTRY(jlong, new_1PGnotify)(JNIEnv*, jclass) { return newRecord<PGnotify>(); }
TIDEWIRE_ENTRY(void, delete_1PGnotify)(JNIEnv*, jclass, jlong self) { deleteRecord<PGnotify>(self); }
TIDEWIRE_ENTRY(void, PGnotify_1relname_1set)(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PGnotify::relname>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PGnotify_1relname_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGnotify::relname>(env, self);
}
TIDEWIRE_ENTRY(void, PGnotify_1be_1pid_1set)(JNIEnv* env, jclass, jlong self, jobject, jint value) {
    setField<&PGnotify::be_pid>(env, self, value);
}
TIDEWIRE_ENTRY(jint, PGnotify_1be_1pid_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGnotify::be_pid>(env, self);
}
TIDEWIRE_ENTRY(void, PGnotify_1extra_1set)(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PGnotify::extra>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PGnotify_1extra_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGnotify::extra>(env, self);
}
// The value's companion object is ignored like the record's.
TIDEWIRE_ENTRY(void, PGnotify_1next_1set)(JNIEnv* env, jclass, jlong self, jobject, jlong value, jobject) {
    setField<&PGnotify::next>(env, self, value);
}
TIDEWIRE_ENTRY(jlong, PGnotify_1next_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGnotify::next>(env, self);
}

// --- PQprintOpt ---
TIDEWIRE_ENTRY(jlong, new_1PQprintOpt)(JNIEnv*, jclass) { return newRecord<PQprintOpt>(); }
TIDEWIRE_ENTRY(void, delete_1PQprintOpt)(JNIEnv*, jclass, jlong self) { deleteRecord<PQprintOpt>(self); }
TIDEWIRE_ENTRY(void, PQprintOpt_1header_1set)(JNIEnv* env, jclass, jlong self, jobject, jchar value) {
    setField<&PQprintOpt::header>(env, self, value);
}
TIDEWIRE_ENTRY(jchar, PQprintOpt_1header_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQprintOpt::header>(env, self);
}
TIDEWIRE_ENTRY(void, PQprintOpt_1align_1set)(JNIEnv* env, jclass, jlong self, jobject, jchar value) {
    setField<&PQprintOpt::align>(env, self, value);
}
TIDEWIRE_ENTRY(jchar, PQprintOpt_1align_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQprintOpt::align>(env, self);
}
TIDEWIRE_ENTRY(void, PQprintOpt_1standard_1set)(JNIEnv* env, jclass, jlong self, jobject, jchar value) {
    setField<&PQprintOpt::standard>(env, self, value);
}
TIDEWIRE_ENTRY(jchar, PQprintOpt_1standard_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQprintOpt::standard>(env, self);
}
TIDEWIRE_ENTRY(void, PQprintOpt_1html3_1set)(JNIEnv* env, jclass, jlong self, jobject, jchar value) {
    setField<&PQprintOpt::html3>(env, self, value);
}
TIDEWIRE_ENTRY(jchar, PQprintOpt_1html3_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQprintOpt::html3>(env, self);
}
TIDEWIRE_ENTRY(void, PQprintOpt_1expanded_1set)(JNIEnv* env, jclass, jlong self, jobject, jchar value) {
    setField<&PQprintOpt::expanded>(env, self, value);
}
TIDEWIRE_ENTRY(jchar, PQprintOpt_1expanded_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQprintOpt::expanded>(env, self);
}
TIDEWIRE_ENTRY(void, PQprintOpt_1pager_1set)(JNIEnv* env, jclass, jlong self, jobject, jchar value) {
    setField<&PQprintOpt::pager>(env, self, value);
}
TIDEWIRE_ENTRY(jchar, PQprintOpt_1pager_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQprintOpt::pager>(env, self);
}
TIDEWIRE_ENTRY(void, PQprintOpt_1fieldSep_1set)(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PQprintOpt::fieldSep>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PQprintOpt_1fieldSep_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQprintOpt::fieldSep>(env, self);
}
TIDEWIRE_ENTRY(void, PQprintOpt_1tableOpt_1set)(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PQprintOpt::tableOpt>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PQprintOpt_1tableOpt_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQprintOpt::tableOpt>(env, self);
}
TIDEWIRE_ENTRY(void, PQprintOpt_1caption_1set)(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PQprintOpt::caption>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PQprintOpt_1caption_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQprintOpt::caption>(env, self);
}
TIDEWIRE_ENTRY(void, PQprintOpt_1fieldName_1set)(JNIEnv* env, jclass, jlong self, jobject, jlong value) {
    setField<&PQprintOpt::fieldName>(env, self, value);
}
TIDEWIRE_ENTRY(jlong, PQprintOpt_1fieldName_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQprintOpt::fieldName>(env, self);
}

// --- PQconninfoOption ---
TIDEWIRE_ENTRY(jlong, new_1PQconninfoOption)(JNIEnv*, jclass) { return newRecord<PQconninfoOption>(); }
TIDEWIRE_ENTRY(void, delete_1PQconninfoOption)(JNIEnv*, jclass, jlong self) {
    deleteRecord<PQconninfoOption>(self);
}
TIDEWIRE_ENTRY(void, PQconninfoOption_1keyword_1set)
(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PQconninfoOption::keyword>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PQconninfoOption_1keyword_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQconninfoOption::keyword>(env, self);
}
TIDEWIRE_ENTRY(void, PQconninfoOption_1envvar_1set)(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PQconninfoOption::envvar>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PQconninfoOption_1envvar_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQconninfoOption::envvar>(env, self);
}
TIDEWIRE_ENTRY(void, PQconninfoOption_1compiled_1set)
(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PQconninfoOption::compiled>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PQconninfoOption_1compiled_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQconninfoOption::compiled>(env, self);
}
TIDEWIRE_ENTRY(void, PQconninfoOption_1val_1set)(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PQconninfoOption::val>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PQconninfoOption_1val_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQconninfoOption::val>(env, self);
}
TIDEWIRE_ENTRY(void, PQconninfoOption_1label_1set)(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PQconninfoOption::label>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PQconninfoOption_1label_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQconninfoOption::label>(env, self);
}
TIDEWIRE_ENTRY(void, PQconninfoOption_1dispchar_1set)
(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PQconninfoOption::dispchar>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PQconninfoOption_1dispchar_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQconninfoOption::dispchar>(env, self);
}
TIDEWIRE_ENTRY(void, PQconninfoOption_1dispsize_1set)(JNIEnv* env, jclass, jlong self, jobject, jint value) {
    setField<&PQconninfoOption::dispsize>(env, self, value);
}
TIDEWIRE_ENTRY(jint, PQconninfoOption_1dispsize_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQconninfoOption::dispsize>(env, self);
}

// --- PQArgBlock ---
TIDEWIRE_ENTRY(jlong, new_1PQArgBlock)(JNIEnv*, jclass) { return newRecord<PQArgBlock>(); }
TIDEWIRE_ENTRY(void, delete_1PQArgBlock)(JNIEnv*, jclass, jlong self) { deleteRecord<PQArgBlock>(self); }
TIDEWIRE_ENTRY(void, PQArgBlock_1len_1set)(JNIEnv* env, jclass, jlong self, jobject, jint value) {
    setField<&PQArgBlock::len>(env, self, value);
}
TIDEWIRE_ENTRY(jint, PQArgBlock_1len_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQArgBlock::len>(env, self);
}
TIDEWIRE_ENTRY(void, PQArgBlock_1isint_1set)(JNIEnv* env, jclass, jlong self, jobject, jint value) {
    setField<&PQArgBlock::isint>(env, self, value);
}
TIDEWIRE_ENTRY(jint, PQArgBlock_1isint_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQArgBlock::isint>(env, self);
}
TIDEWIRE_ENTRY(jlong, PQArgBlock_1u_1get)(JNIEnv*, jclass, jlong self, jobject) {
    return tidewire::unionOf(self);
}

// --- PQArgBlock_u: the union inside PQArgBlock; ptr and integer share its storage ---
TIDEWIRE_ENTRY(jlong, new_1PQArgBlock_1u)(JNIEnv*, jclass) { return newRecord<PQArgBlockUnion>(); }
TIDEWIRE_ENTRY(void, delete_1PQArgBlock_1u)(JNIEnv*, jclass, jlong self) {
    deleteRecord<PQArgBlockUnion>(self);
}
TIDEWIRE_ENTRY(void, PQArgBlock_1u_1ptr_1set)(JNIEnv* env, jclass, jlong self, jobject, jlong value) {
    setField<&PQArgBlockUnion::ptr>(env, self, value);
}
TIDEWIRE_ENTRY(jlong, PQArgBlock_1u_1ptr_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQArgBlockUnion::ptr>(env, self);
}
TIDEWIRE_ENTRY(void, PQArgBlock_1u_1integer_1set)(JNIEnv* env, jclass, jlong self, jobject, jint value) {
    setField<&PQArgBlockUnion::integer>(env, self, value);
}
TIDEWIRE_ENTRY(jint, PQArgBlock_1u_1integer_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PQArgBlockUnion::integer>(env, self);
}

// --- PGresAttDesc ---
TIDEWIRE_ENTRY(jlong, new_1PGresAttDesc)(JNIEnv*, jclass) { return newRecord<PGresAttDesc>(); }
TIDEWIRE_ENTRY(void, delete_1PGresAttDesc)(JNIEnv*, jclass, jlong self) { deleteRecord<PGresAttDesc>(self); }
TIDEWIRE_ENTRY(void, PGresAttDesc_1name_1set)(JNIEnv* env, jclass, jlong self, jobject, jstring value) {
    setField<&PGresAttDesc::name>(env, self, value);
}
TIDEWIRE_ENTRY(jstring, PGresAttDesc_1name_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGresAttDesc::name>(env, self);
}
TIDEWIRE_ENTRY(void, PGresAttDesc_1tableid_1set)(JNIEnv* env, jclass, jlong self, jobject, jlong valueBox) {
    setField<&PGresAttDesc::tableid>(env, self, OidBox{valueBox});
}
TIDEWIRE_ENTRY(jlong, PGresAttDesc_1tableid_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGresAttDesc::tableid>(env, self);
}
TIDEWIRE_ENTRY(void, PGresAttDesc_1columnid_1set)(JNIEnv* env, jclass, jlong self, jobject, jint value) {
    setField<&PGresAttDesc::columnid>(env, self, value);
}
TIDEWIRE_ENTRY(jint, PGresAttDesc_1columnid_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGresAttDesc::columnid>(env, self);
}
TIDEWIRE_ENTRY(void, PGresAttDesc_1format_1set)(JNIEnv* env, jclass, jlong self, jobject, jint value) {
    setField<&PGresAttDesc::format>(env, self, value);
}
TIDEWIRE_ENTRY(jint, PGresAttDesc_1format_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGresAttDesc::format>(env, self);
}
TIDEWIRE_ENTRY(void, PGresAttDesc_1typid_1set)(JNIEnv* env, jclass, jlong self, jobject, jlong valueBox) {
    setField<&PGresAttDesc::typid>(env, self, OidBox{valueBox});
}
TIDEWIRE_ENTRY(jlong, PGresAttDesc_1typid_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGresAttDesc::typid>(env, self);
}
TIDEWIRE_ENTRY(void, PGresAttDesc_1typlen_1set)(JNIEnv* env, jclass, jlong self, jobject, jint value) {
    setField<&PGresAttDesc::typlen>(env, self, value);
}
TIDEWIRE_ENTRY(jint, PGresAttDesc_1typlen_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGresAttDesc::typlen>(env, self);
}
TIDEWIRE_ENTRY(void, PGresAttDesc_1atttypmod_1set)(JNIEnv* env, jclass, jlong self, jobject, jint value) {
    setField<&PGresAttDesc::atttypmod>(env, self, value);
}
TIDEWIRE_ENTRY(jint, PGresAttDesc_1atttypmod_1get)(JNIEnv* env, jclass, jlong self, jobject) {
    return getField<&PGresAttDesc::atttypmod>(env, self);
}
