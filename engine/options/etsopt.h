/*
 * etsopt: sets of named, typed options with text values.
 *
 * A set is made from a table of ETSopt_entry rows (etsopt_initialize) or from set-up text
 * (etsopt_init), filled with text values (etsopt_put and the text forms below) and read back
 * through typed getters. Every function reports failures by its result and leaves a message
 * in the set's error text; no C++ exception leaves this interface.
 *
 * Ownership: texts and vectors that the library returns from etsopt_getitem,
 * etsopt_getlastitem, etsopt_tags, etsopt_mkcmd, etsopt_mkargv, etsopt_usage and etsopt_help
 * belong to the caller (release them with etsopt_freestr, vectors of etsopt_mkargv with
 * etsopt_freeargv). Texts from etsopt_getstr and etsopt_getchoices belong to the set and stay
 * valid until the option's value changes or the set is freed.
 */
#ifndef VANTRIM_ENGINE_OPTIONS_ETSOPT_H
#define VANTRIM_ENGINE_OPTIONS_ETSOPT_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Option types; the numbers are stored in tables and dumps. */
enum {
    etsopt_boolean = 1,       /* "true" or "false" */
    etsopt_int = 2,           /* decimal integer, or hexadecimal written with "0x" */
    etsopt_float = 3,         /* decimal number */
    etsopt_string = 4,        /* any text */
    etsopt_single_choice = 5, /* one item of the choice list */
    etsopt_multi_choice = 6,  /* comma-separated items of the choice list */
    etsopt_alias = 7,         /* setting it to "1"/"true" applies its expansion */
    etsopt_list = 8,          /* comma-separated items, "\," inside an item */
    etsopt_quantity = 9,      /* any text */
    etsopt_pointer = 10       /* an address, stored as given, never copied or freed */
};

/* Option flags. */
#define ETSOPT_HIDDEN 4  /* left out of printing, command strings, argument vectors, usage */
#define ETSOPT_STATIC 8  /* may not be set from an argument vector */
#define ETSOPT_SECRET 16 /* value never written by command strings, vectors, printing, dumps */

/* Set flags. */
#define ETSOPT_REFUSE_UNKNOWN 1 /* put/additem refuse unknown tags, putnode refuses changes */
#define ETSOPT_KEEP_COMMENTS 2  /* set-up comment lines are kept and printed back */
#define ETSOPT_BOOL_NOARG 8     /* booleans in command strings take no argument */

/* Options of the text writers. */
#define ETSOPT_OUT_BOOL_NUMERIC 4 /* booleans written as 1 and 0 */
#define ETSOPT_OUT_BOOL_WORD 8    /* true booleans as the option word alone, false left out */

#define ETSOPT_ERRLEN 1024

/* One row of an option table; a table ends with a row whose tag is null. For an
 * etsopt_pointer row the value is the text of the initial address ("0": none). */
typedef struct ETSopt_entry {
    const char *tag;
    const char *value;
    const char *alias;
    int flags;
    int type;
    int group;
    const char *shorthelp;
    const char *longhelp;
    const char *choices;
    const char *spare;
} ETSopt_entry;

/* One option of a set. Every text is owned by the node; for etsopt_pointer options value and
 * defvalue hold the caller's address (cast to a text pointer) and are not owned. */
typedef struct ETSopt_node {
    const char *tag;
    const char *value;
    const char *defvalue;
    const char *alias;
    int flags;
    int type;
    int group;
    const char *shorthelp;
    const char *longhelp;
    const char *choices;
    const char *spare;
} ETSopt_node;

struct ETSopt_private;

/* An option set. `error` holds the message of the last failing operation. */
typedef struct ETSopt_set {
    int flags;
    int count;
    char error[ETSOPT_ERRLEN];
    struct ETSopt_private *priv;
} ETSopt_set;

typedef ETSopt_set *ETSopt_handle;

/* Sets: construction, values, getters, copying, freeing. */
ETSopt_handle etsopt_initialize(const ETSopt_entry *table, int flags);
ETSopt_handle etsopt_init(const char *setup, int flags);
int etsopt_parse(ETSopt_handle set, const char *line);
int etsopt_put(ETSopt_handle set, const char *tag, const char *value);
int etsopt_putnode(ETSopt_handle set, const ETSopt_node *node, int add);
int etsopt_putentry(ETSopt_handle set, const ETSopt_entry *entry);
int etsopt_delete(ETSopt_handle set, const char *tag);
ETSopt_node *etsopt_findnode(ETSopt_handle set, const char *tag);
int etsopt_exists(ETSopt_handle set, const char *tag);
const char *etsopt_getstr(ETSopt_handle set, const char *tag);
int etsopt_getbool(ETSopt_handle set, const char *tag);
int64_t etsopt_getint(ETSopt_handle set, const char *tag);
uint64_t etsopt_getulong(ETSopt_handle set, const char *tag);
double etsopt_getfloat(ETSopt_handle set, const char *tag);
int etsopt_gettype(ETSopt_handle set, const char *tag);
const char *etsopt_getchoices(ETSopt_handle set, const char *tag);
int etsopt_getchoice(ETSopt_handle set, const char *tag);
char *etsopt_getitem(ETSopt_handle set, const char *tag, int n);
char *etsopt_getlastitem(ETSopt_handle set, const char *tag);
int etsopt_countitems(ETSopt_handle set, const char *tag);
const char **etsopt_tags(ETSopt_handle set);
int etsopt_reset(ETSopt_handle set);
int etsopt_merge(ETSopt_handle destination, ETSopt_handle source);
ETSopt_handle etsopt_copy(ETSopt_handle set);
void etsopt_free(ETSopt_handle set);
void etsopt_freestr(void *text);

/* Text forms. */
int etsopt_rdcmd(ETSopt_handle set, const char *command, int flags);
int etsopt_rdargv(ETSopt_handle set, int argc, char **argv, int flags);
int etsopt_additem(ETSopt_handle set, const char *tag, const char *item);
char *etsopt_mkcmd(ETSopt_handle set, int options);
int etsopt_mkargv(ETSopt_handle set, char ***vector);
void etsopt_freeargv(char **vector);
char *etsopt_usage(ETSopt_handle set, int options);
char *etsopt_help(ETSopt_handle set, const char *tag);
int etsopt_print(ETSopt_handle set, FILE *file, int options);
int etsopt_dumpfp(ETSopt_handle set, FILE *file, int options);
int etsopt_dump(ETSopt_handle set, const char *path, int options);
ETSopt_handle etsopt_undump(const char *path);
ETSopt_handle etsopt_undumpstring(ETSopt_handle set, const char *dump);
int etsopt_readfp(ETSopt_handle set, FILE *file);
int etsopt_read(ETSopt_handle set, const char *path);

#ifdef __cplusplus
}
#endif

#endif
