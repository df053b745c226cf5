-- Colour groups of canvas objects. A group has no member list: members point
-- to it through group_id on the four object tables.

CREATE TABLE canvas_group (
    id UUID PRIMARY KEY DEFAULT gen_random_uuid(),
    context_id UUID NOT NULL REFERENCES context (id) ON DELETE CASCADE,
    color TEXT NOT NULL,
    updated_at TIMESTAMPTZ NOT NULL DEFAULT now(),
    deleted BOOLEAN NOT NULL DEFAULT false,
    "new" BOOLEAN NOT NULL DEFAULT false,
    modified_columns TEXT[] NOT NULL DEFAULT '{}'::text[],
    sent_to_server BOOLEAN NOT NULL DEFAULT false,
    synced BOOLEAN GENERATED ALWAYS AS (array_length(modified_columns, 1) IS NULL AND NOT deleted AND NOT "new") STORED
);

CREATE INDEX canvas_group_context_idx ON canvas_group (context_id);
CREATE INDEX canvas_group_context_updated_idx ON canvas_group (context_id, updated_at DESC, id) WHERE deleted = false;

-- Members are checked against the group's context, so moving a group would
-- strand them. Not even the sync may do it.
CREATE FUNCTION canvas_group_keep_context() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    RAISE EXCEPTION 'canvas group context_id is immutable';
END;
$fn$;

CREATE TRIGGER canvas_group_keep_context_trigger
    BEFORE UPDATE OF context_id ON canvas_group
    FOR EACH ROW WHEN (OLD.context_id IS DISTINCT FROM NEW.context_id)
    EXECUTE FUNCTION canvas_group_keep_context();

ALTER TABLE canvas_app ADD COLUMN group_id UUID REFERENCES canvas_group (id) ON DELETE SET NULL;
ALTER TABLE canvas_split ADD COLUMN group_id UUID REFERENCES canvas_group (id) ON DELETE SET NULL;
ALTER TABLE canvas_note ADD COLUMN group_id UUID REFERENCES canvas_group (id) ON DELETE SET NULL;
ALTER TABLE canvas_file ADD COLUMN group_id UUID REFERENCES canvas_group (id) ON DELETE SET NULL;

CREATE INDEX canvas_app_group_idx ON canvas_app (group_id) WHERE group_id IS NOT NULL;
CREATE INDEX canvas_split_group_idx ON canvas_split (group_id) WHERE group_id IS NOT NULL;
CREATE INDEX canvas_note_group_idx ON canvas_note (group_id) WHERE group_id IS NOT NULL;
CREATE INDEX canvas_file_group_idx ON canvas_file (group_id) WHERE group_id IS NOT NULL;

-- Shared by the four member tables.
CREATE FUNCTION canvas_member_validate_group() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
DECLARE
    group_context UUID;
BEGIN
    IF coalesce(current_setting('electric.bypass_triggers', true), '') = 'true' OR NEW.group_id IS NULL THEN
        RETURN NEW;
    END IF;
    SELECT context_id INTO group_context FROM canvas_group WHERE id = NEW.group_id AND deleted = false;
    IF NOT FOUND THEN
        RAISE EXCEPTION 'canvas group % is missing or deleted', NEW.group_id;
    END IF;
    IF group_context <> NEW.context_id THEN
        RAISE EXCEPTION 'canvas group must belong to member context %', NEW.context_id;
    END IF;
    RETURN NEW;
END;
$fn$;

CREATE TRIGGER canvas_app_validate_group_trigger
    BEFORE INSERT OR UPDATE OF context_id, group_id ON canvas_app
    FOR EACH ROW EXECUTE FUNCTION canvas_member_validate_group();
CREATE TRIGGER canvas_split_validate_group_trigger
    BEFORE INSERT OR UPDATE OF context_id, group_id ON canvas_split
    FOR EACH ROW EXECUTE FUNCTION canvas_member_validate_group();
CREATE TRIGGER canvas_note_validate_group_trigger
    BEFORE INSERT OR UPDATE OF context_id, group_id ON canvas_note
    FOR EACH ROW EXECUTE FUNCTION canvas_member_validate_group();
CREATE TRIGGER canvas_file_validate_group_trigger
    BEFORE INSERT OR UPDATE OF context_id, group_id ON canvas_file
    FOR EACH ROW EXECUTE FUNCTION canvas_member_validate_group();

-- A group never keeps a single live member after a local deletion. The
-- server's own deletions are left alone: it sends the group's fate itself.
CREATE FUNCTION canvas_member_normalize_group_after_delete() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
DECLARE
    live_members BIGINT;
BEGIN
    IF coalesce(current_setting('electric.syncing', true), '') = 'true'
        OR coalesce(current_setting('electric.bypass_triggers', true), '') = 'true' THEN
        RETURN NULL;
    END IF;
    SELECT (SELECT count(*) FROM canvas_app WHERE group_id = OLD.group_id AND deleted = false)
         + (SELECT count(*) FROM canvas_split WHERE group_id = OLD.group_id AND deleted = false)
         + (SELECT count(*) FROM canvas_note WHERE group_id = OLD.group_id AND deleted = false)
         + (SELECT count(*) FROM canvas_file WHERE group_id = OLD.group_id AND deleted = false)
      INTO live_members;
    IF live_members < 2 THEN
        -- Through the group's delete trigger: normally a soft deletion.
        DELETE FROM canvas_group WHERE id = OLD.group_id AND deleted = false;
    END IF;
    RETURN NULL;
END;
$fn$;

CREATE TRIGGER canvas_app_normalize_group_after_soft_delete
    AFTER UPDATE OF deleted ON canvas_app
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true AND OLD.group_id IS NOT NULL)
    EXECUTE FUNCTION canvas_member_normalize_group_after_delete();
CREATE TRIGGER canvas_split_normalize_group_after_soft_delete
    AFTER UPDATE OF deleted ON canvas_split
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true AND OLD.group_id IS NOT NULL)
    EXECUTE FUNCTION canvas_member_normalize_group_after_delete();
CREATE TRIGGER canvas_note_normalize_group_after_soft_delete
    AFTER UPDATE OF deleted ON canvas_note
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true AND OLD.group_id IS NOT NULL)
    EXECUTE FUNCTION canvas_member_normalize_group_after_delete();
CREATE TRIGGER canvas_file_normalize_group_after_soft_delete
    AFTER UPDATE OF deleted ON canvas_file
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true AND OLD.group_id IS NOT NULL)
    EXECUTE FUNCTION canvas_member_normalize_group_after_delete();

CREATE TRIGGER canvas_app_normalize_group_after_hard_delete
    AFTER DELETE ON canvas_app
    FOR EACH ROW WHEN (OLD.group_id IS NOT NULL)
    EXECUTE FUNCTION canvas_member_normalize_group_after_delete();
CREATE TRIGGER canvas_split_normalize_group_after_hard_delete
    AFTER DELETE ON canvas_split
    FOR EACH ROW WHEN (OLD.group_id IS NOT NULL)
    EXECUTE FUNCTION canvas_member_normalize_group_after_delete();
CREATE TRIGGER canvas_note_normalize_group_after_hard_delete
    AFTER DELETE ON canvas_note
    FOR EACH ROW WHEN (OLD.group_id IS NOT NULL)
    EXECUTE FUNCTION canvas_member_normalize_group_after_delete();
CREATE TRIGGER canvas_file_normalize_group_after_hard_delete
    AFTER DELETE ON canvas_file
    FOR EACH ROW WHEN (OLD.group_id IS NOT NULL)
    EXECUTE FUNCTION canvas_member_normalize_group_after_delete();

-- A soft-deleted group keeps its row, so ON DELETE SET NULL never runs.
-- Deleted members are released too; the tracked ones record group_id.
CREATE FUNCTION canvas_group_clear_members() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    UPDATE canvas_app SET group_id = NULL WHERE group_id = NEW.id;
    UPDATE canvas_split SET group_id = NULL WHERE group_id = NEW.id;
    UPDATE canvas_note SET group_id = NULL WHERE group_id = NEW.id;
    UPDATE canvas_file SET group_id = NULL WHERE group_id = NEW.id;
    RETURN NULL;
END;
$fn$;

CREATE TRIGGER canvas_group_clear_members_after_soft_delete
    AFTER UPDATE OF deleted ON canvas_group
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION canvas_group_clear_members();

CREATE FUNCTION context_delete_canvas_groups() RETURNS TRIGGER
LANGUAGE plpgsql AS $fn$
BEGIN
    DELETE FROM canvas_group WHERE context_id = NEW.id AND deleted = false;
    RETURN NULL;
END;
$fn$;

CREATE TRIGGER context_delete_canvas_groups_after_soft_delete
    AFTER UPDATE OF deleted ON context
    FOR EACH ROW WHEN (OLD.deleted = false AND NEW.deleted = true)
    EXECUTE FUNCTION context_delete_canvas_groups();

SELECT client_sync_attach_table('public.canvas_group'::regclass, ARRAY['context_id', 'color']::text[]);
SELECT client_sync_attach_table('public.canvas_app'::regclass,
    ARRAY['context_id', 'group_id', 'name', 'visible_on_canvas', 'is_attached', 'position_x', 'position_y',
          'scale', 'url', 'scroll_x', 'scroll_y', 'file_source', 'file_path']::text[]);
SELECT client_sync_attach_table('public.canvas_split'::regclass,
    ARRAY['context_id', 'group_id', 'position_x', 'position_y', 'scale', 'left_app_id', 'right_app_id']::text[]);
SELECT client_sync_attach_table('public.canvas_note'::regclass,
    ARRAY['context_id', 'group_id', 'position_x', 'position_y', 'scale', 'color', 'content']::text[]);
SELECT client_sync_attach_table('public.canvas_file'::regclass,
    ARRAY['context_id', 'group_id', 'file_source', 'file_path', 'name', 'is_directory', 'position_x',
          'position_y', 'scale']::text[]);

SELECT pool_change_attach_table('public.canvas_group'::regclass, 'pool.canvasGroup.byContext', false,
    'id', 'context_id', ARRAY['id', 'context_id', 'color', 'updated_at']::text[]);
SELECT pool_change_attach_table('public.canvas_app'::regclass, 'pool.canvasApp.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'group_id', 'name', 'icon', 'screenshot_url', 'visible_on_canvas', 'is_attached',
          'position_x', 'position_y', 'scale', 'url', 'scroll_x', 'scroll_y', 'file_source', 'file_path',
          'updated_at']::text[]);
SELECT pool_change_attach_table('public.canvas_split'::regclass, 'pool.canvasSplit.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'group_id', 'position_x', 'position_y', 'scale', 'left_app_id', 'right_app_id',
          'updated_at']::text[]);
SELECT pool_change_attach_table('public.canvas_note'::regclass, 'pool.canvasNote.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'group_id', 'position_x', 'position_y', 'scale', 'color', 'content', 'created_at',
          'updated_at']::text[]);
SELECT pool_change_attach_table('public.canvas_file'::regclass, 'pool.canvasFile.byContext', false,
    'id', 'context_id',
    ARRAY['id', 'context_id', 'group_id', 'file_source', 'file_path', 'name', 'is_directory', 'position_x',
          'position_y', 'scale', 'updated_at']::text[]);

SELECT client_ensure_updated_at_triggers();
