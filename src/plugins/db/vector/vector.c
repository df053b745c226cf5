/*
 * The `vector` type: a fixed-dimension array of float4 with the text form
 * [a,b,...]. VECTOR(n) is enforced by the typmod on input and by the implicit
 * length-coercion cast, which PostgreSQL applies on casts, column assignment
 * and ON CONFLICT updates alike. No operators: the application only stores
 * and returns vectors.
 */
#include "postgres.h"

#include <math.h>
#include <stdlib.h>

#include "common/shortest_dec.h"
#include "fmgr.h"
#include "lib/stringinfo.h"
#include "libpq/pqformat.h"
#include "utils/array.h"
#include "utils/builtins.h"

/* Implements the input, output, binary, typmod and coercion functions of the type, all built on
   one varlena struct. Text and binary input each check the number of dimensions and the elements
   before a value is returned, so stored vectors hold 1 to 16000 finite floats. The typmod is the
   plain dimension count, with -1 for a vector of no declared length. Errors are raised with
   ereport(ERROR), which does not return, so the code after a failed check is not reached. */
PG_MODULE_MAGIC;

#define VECTOR_MAX_DIM 16000

/* The stored layout of a value. Changing the order or width of a member would make vectors already
   on disk unreadable. */
typedef struct Vector {
    int32 vl_len_; /* varlena header, set with SET_VARSIZE */
    int16 dim;
    int16 unused;  /* always 0; keeps the floats aligned */
    float4 x[FLEXIBLE_ARRAY_MEMBER];
} Vector;

/* The full size in bytes, header included: three dimensions take 8 + 3 * 4 = 20 bytes. */
#define VECTOR_SIZE(dim) (offsetof(Vector, x) + sizeof(float4) * (dim))
/* Detoasting may return the argument itself or a fresh copy. The result must therefore not be
   written to, as it can be the caller's own data. */
#define DatumGetVector(d) ((Vector *) PG_DETOAST_DATUM(d))
#define PG_GETARG_VECTOR_P(n) DatumGetVector(PG_GETARG_DATUM(n))

/* Zeroed memory leaves `unused` at 0 and the elements at 0.0 until the caller fills them. The
   caller must have checked dim first: it is cut to int16 here, which the limit of 16000 fits. */
static Vector *vector_alloc(int dim)
{
    Vector *v = (Vector *) palloc0(VECTOR_SIZE(dim));
    SET_VARSIZE(v, VECTOR_SIZE(dim));
    v->dim = (int16) dim;
    return v;
}

static void check_dim_range(int dim)
{
    if (dim < 1)
        ereport(ERROR, (errcode(ERRCODE_DATA_EXCEPTION),
                        errmsg("vector must have at least 1 dimension")));
    if (dim > VECTOR_MAX_DIM)
        ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                        errmsg("vector cannot have more than %d dimensions", VECTOR_MAX_DIM)));
}

/* -1 means that no length was declared, so every dimension count passes. Otherwise the count must
   match exactly; a vector is neither padded nor cut. */
static void check_expected_dim(int32 typmod, int dim)
{
    if (typmod != -1 && typmod != dim)
        ereport(ERROR, (errcode(ERRCODE_DATA_EXCEPTION),
                        errmsg("expected %d dimensions, not %d", typmod, dim)));
}

/* Needed for binary input, where any bit pattern can arrive. The text form cannot spell NaN or
   infinity, and vector_in catches overflow itself. */
static void check_element(float4 value)
{
    if (isnan(value))
        ereport(ERROR, (errcode(ERRCODE_DATA_EXCEPTION), errmsg("NaN not allowed in vector")));
    if (isinf(value))
        ereport(ERROR, (errcode(ERRCODE_DATA_EXCEPTION), errmsg("infinite value not allowed in vector")));
}

static bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

/* The length of a JSON number at s (0 when s does not start one). */
static int json_number_length(const char *s)
{
    const char *p = s;
    if (*p == '-')
        p++;
    /* A leading zero ends the integer part. For "01" the length is 1, and vector_in then rejects
       the "1" that follows as neither a comma nor a bracket. */
    if (*p == '0')
        p++;
    else if (*p >= '1' && *p <= '9')
        while (*p >= '0' && *p <= '9')
            p++;
    else
        return 0;
    if (*p == '.') {
        p++;
        /* A point needs a digit after it, so "1." is not a number, and neither is ".5", which has
           no integer part. */
        if (!(*p >= '0' && *p <= '9'))
            return 0;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    if (*p == 'e' || *p == 'E') {
        p++;
        if (*p == '+' || *p == '-')
            p++;
        if (!(*p >= '0' && *p <= '9'))
            return 0;
        while (*p >= '0' && *p <= '9')
            p++;
    }
    return (int) (p - s);
}

static void malformed(const char *text)
{
    ereport(ERROR, (errcode(ERRCODE_INVALID_TEXT_REPRESENTATION),
                    errmsg("malformed vector literal: \"%s\"", text)));
}

/* Reads the elements into a local array first, because their number is known only at the closing
   bracket, and then copies them into a result of the right size. */
PG_FUNCTION_INFO_V1(vector_in);
Datum vector_in(PG_FUNCTION_ARGS)
{
    char *text = PG_GETARG_CSTRING(0);
    int32 typmod = PG_GETARG_INT32(2);
    float4 values[VECTOR_MAX_DIM];
    int dim = 0;
    const char *p = text;
    Vector *result;

    while (is_space(*p))
        p++;
    if (*p != '[')
        malformed(text);
    p++;
    while (is_space(*p))
        p++;
    if (*p == ']')
        ereport(ERROR, (errcode(ERRCODE_DATA_EXCEPTION),
                        errmsg("vector must have at least 1 dimension")));
    for (;;) {
        int len;
        char number[64];
        double parsed;

        while (is_space(*p))
            p++;
        len = json_number_length(p);
        /* A number must leave room for the terminating zero, so 63 characters are the most that
           are accepted. A trailing comma as in "[1,]" also ends here, since "]" starts no number
           and the length is 0. */
        if (len == 0 || len >= (int) sizeof(number))
            malformed(text);
        /* Must come before the store below, which would otherwise write past the end of `values`
           on element 16001. */
        if (dim == VECTOR_MAX_DIM)
            ereport(ERROR, (errcode(ERRCODE_PROGRAM_LIMIT_EXCEEDED),
                            errmsg("vector cannot have more than %d dimensions", VECTOR_MAX_DIM)));
        memcpy(number, p, len);
        number[len] = '\0';
        parsed = strtod(number, NULL);
        /* The test is made after narrowing to float4: 1e39 is finite as a double but infinite as a
           float4. A value too small for float4 passes and becomes 0. */
        if (isinf((float4) parsed))
            ereport(ERROR, (errcode(ERRCODE_NUMERIC_VALUE_OUT_OF_RANGE),
                            errmsg("\"%s\" is out of range for type vector", number)));
        values[dim++] = (float4) parsed;
        p += len;
        while (is_space(*p))
            p++;
        if (*p == ',') {
            p++;
            continue;
        }
        if (*p == ']') {
            p++;
            break;
        }
        malformed(text);
    }
    while (is_space(*p))
        p++;
    if (*p != '\0')
        malformed(text);

    check_dim_range(dim);
    check_expected_dim(typmod, dim);
    result = vector_alloc(dim);
    memcpy(result->x, values, sizeof(float4) * dim);
    PG_RETURN_POINTER(result);
}

/* Writes the shortest decimal that reads back as the same float4, so 0.1 is printed as "0.1" and
   text output fed to vector_in restores the same elements. */
PG_FUNCTION_INFO_V1(vector_out);
Datum vector_out(PG_FUNCTION_ARGS)
{
    Vector *v = PG_GETARG_VECTOR_P(0);
    StringInfoData out;
    char buffer[FLOAT_SHORTEST_DECIMAL_LEN];
    int i;

    initStringInfo(&out);
    appendStringInfoChar(&out, '[');
    for (i = 0; i < v->dim; i++) {
        if (i > 0)
            appendStringInfoChar(&out, ',');
        float_to_shortest_decimal_buf(v->x[i], buffer);
        appendStringInfoString(&out, buffer);
    }
    appendStringInfoChar(&out, ']');
    PG_FREE_IF_COPY(v, 0);
    PG_RETURN_CSTRING(out.data);
}

/* Accepts exactly one modifier and stores it unchanged, so VECTOR(3) has typmod 3 and can be
   compared with a dimension count directly. */
PG_FUNCTION_INFO_V1(vector_typmod_in);
Datum vector_typmod_in(PG_FUNCTION_ARGS)
{
    ArrayType *array = PG_GETARG_ARRAYTYPE_P(0);
    int32 *mods;
    int n;

    mods = ArrayGetIntegerTypmods(array, &n);
    if (n != 1)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("invalid type modifier")));
    if (mods[0] < 1)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("dimensions for type vector must be at least 1")));
    if (mods[0] > VECTOR_MAX_DIM)
        ereport(ERROR, (errcode(ERRCODE_INVALID_PARAMETER_VALUE),
                        errmsg("dimensions for type vector cannot exceed %d", VECTOR_MAX_DIM)));
    PG_RETURN_INT32(mods[0]);
}

/* The text that follows the type name: "(3)" for typmod 3, and nothing when no length was
   declared. */
PG_FUNCTION_INFO_V1(vector_typmod_out);
Datum vector_typmod_out(PG_FUNCTION_ARGS)
{
    int32 typmod = PG_GETARG_INT32(0);
    PG_RETURN_CSTRING(typmod < 0 ? pstrdup("") : psprintf("(%d)", typmod));
}

/* Reads the layout written by vector_send: dimension count, a zero field, then the floats. */
PG_FUNCTION_INFO_V1(vector_recv);
Datum vector_recv(PG_FUNCTION_ARGS)
{
    StringInfo buffer = (StringInfo) PG_GETARG_POINTER(0);
    int32 typmod = PG_GETARG_INT32(2);
    int dim = pq_getmsgint(buffer, sizeof(int16));
    int unused = pq_getmsgint(buffer, sizeof(int16));
    Vector *result;
    int i;

    /* The count comes from the client, so it is checked before it sizes the allocation. The two
       bytes are read as unsigned, so a count sent as -1 arrives as 65535 and fails the upper
       limit. */
    check_dim_range(dim);
    check_expected_dim(typmod, dim);
    if (unused != 0)
        ereport(ERROR, (errcode(ERRCODE_INVALID_BINARY_REPRESENTATION),
                        errmsg("expected unused to be 0, not %d", unused)));
    result = vector_alloc(dim);
    for (i = 0; i < dim; i++) {
        result->x[i] = pq_getmsgfloat4(buffer);
        check_element(result->x[i]);
    }
    PG_RETURN_POINTER(result);
}

PG_FUNCTION_INFO_V1(vector_send);
Datum vector_send(PG_FUNCTION_ARGS)
{
    Vector *v = PG_GETARG_VECTOR_P(0);
    StringInfoData out;
    int i;

    pq_begintypsend(&out);
    pq_sendint(&out, v->dim, sizeof(int16));
    /* The literal 0 is the field that vector_recv insists on. */
    pq_sendint(&out, 0, sizeof(int16));
    for (i = 0; i < v->dim; i++)
        pq_sendfloat4(&out, v->x[i]);
    PG_RETURN_BYTEA_P(pq_endtypsend(&out));
}

/* The length-coercion cast vector(vector, typmod, explicit). */
PG_FUNCTION_INFO_V1(vector_coerce);
Datum vector_coerce(PG_FUNCTION_ARGS)
{
    Vector *v = PG_GETARG_VECTOR_P(0);
    int32 typmod = PG_GETARG_INT32(1);

    /* The cast only checks. A vector of the right length is returned unchanged, and a wrong length
       is an error even when the cast is explicit, as the third argument is not read. */
    check_expected_dim(typmod, v->dim);
    PG_RETURN_POINTER(v);
}

PG_FUNCTION_INFO_V1(vector_dims);
Datum vector_dims(PG_FUNCTION_ARGS)
{
    Vector *v = PG_GETARG_VECTOR_P(0);
    PG_RETURN_INT32(v->dim);
}
